// Puts the end-to-end test's speech model where the shell looks for it:
//     write_model FOLDER
// writes the generated model of the engine's tests to FOLDER under the shell's model file
// name, padded to the complete size that the shell checks before it runs the engine.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "e2e_model.h"
#include "services/model.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    namespace fs = std::filesystem;
    std::error_code error;
    fs::create_directories(argv[1], error);
    const fs::path model = fs::path(argv[1]) / dictella::gigaam::kModelFileName;
    if (!testing_model::e2e_writer().write(model.string())) {
        std::fprintf(stderr, "cannot write %s\n", model.c_str());
        return 1;
    }
    fs::resize_file(model, dictella::gigaam::kModelSize, error);
    if (error) {
        std::fprintf(stderr, "cannot pad %s: %s\n", model.c_str(), error.message().c_str());
        return 1;
    }
    std::printf("%s\n", model.c_str());
    return 0;
}
