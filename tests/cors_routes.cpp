// The GET paths the service declares, for the test that tries each of them.
// A file of its own: the server's and the test client's http namespaces
// cannot meet in one file.
#include <string>
#include <vector>

#include "app.hpp"

std::vector<std::string> declared_get_paths() {
    std::vector<std::string> paths;
    for (const auto& [path, methods] : app.routes) {
        if (methods.count("GET")) paths.push_back(path);
    }
    return paths;
}
