// Prints the path of its own executable once a line arrives on its standard
// input, so a test can replace or remove the file first.
#include <iostream>
#include <string>

#include "platform/os.hpp"

int main() {
    std::string line;
    std::getline(std::cin, line);
    auto path = platform::os::executable_path();
    std::cout << (path ? path->native() : "error: " + path.error()) << std::endl;
    return 0;
}
