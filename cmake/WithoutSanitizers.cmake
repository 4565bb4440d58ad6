# gw_without_sanitizers(): the calling folder's targets build without the sanitizer flags.
# For executables that run with an empty environment or load before the program's own
# libraries (the bind helper, its test stand-in, the capability recorder): a sanitizer
# runtime there would read its options from the environment or fight for the first place.
macro(gw_without_sanitizers)
  get_directory_property(gw_options COMPILE_OPTIONS)
  list(FILTER gw_options EXCLUDE REGEX "sanitize")
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${gw_options}")
  get_directory_property(gw_link_options LINK_OPTIONS)
  list(FILTER gw_link_options EXCLUDE REGEX "sanitize")
  set_directory_properties(PROPERTIES LINK_OPTIONS "${gw_link_options}")
endmacro()
