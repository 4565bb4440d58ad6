// Entry point: answers --version and --help; the service and windows plug in here.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s\n", GW_APP_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf("Usage: gatewarden [--headless] [--version] [--help]\n");
            return 0;
        }
    }
    return 0;
}
