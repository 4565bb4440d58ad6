// A folder for tests in which a bind helper may be run: it and every folder above it are root's alone.
#pragma once

#include <string>

// GW_TEST_BINARY_DIR/root-only (made on first use, mode 0755) when this process runs as root
// and every folder from "/" to it belongs to root and may be written by no one else, as the
// program asks of its bind helper's place; empty otherwise, with why saying which folder does
// not qualify. A test that needs a helper the program will run makes its files in there.
std::string TrustedTestFolder(std::string& why);
