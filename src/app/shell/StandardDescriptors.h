// Descriptors 0, 1 and 2 made sure to be open before the program opens anything else.
#pragma once

// Opens /dev/null on each of standard input, output and error that the parent left closed, so
// that no file the program opens later takes that number and receives the console's lines.
// Called first thing in main(). Answers false when one could not be opened.
bool OpenStandardDescriptors();
