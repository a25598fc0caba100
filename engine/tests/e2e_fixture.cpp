// Writes the end-to-end model and three recordings, with Cyrillic names, into the folder given:
// for comparing two builds of glossa_cli, or for running one outside the test programs (an
// installed or unpacked one) on something real. With --int8 the model's weights are int8, as
// in the shipped model.
//   e2e_fixture [--int8] <folder>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "e2e_model.h"
#include "testing/wav_writer.h"

int main(int argc, char **argv) {
    const bool int8 = argc == 3 && std::strcmp(argv[1], "--int8") == 0;
    if (argc != 2 && !int8) {
        std::fputs("usage: e2e_fixture [--int8] folder\n", stderr);
        return 2;
    }
    using namespace testing_model;
    const std::filesystem::path folder = argv[argc - 1];
    std::filesystem::create_directories(folder);
    e2e_options options;
    if (int8) options.form = weight_form::int8;
    if (!e2e_writer(options).write((folder / "модель.gigaam").string())) {
        std::fprintf(stderr, "cannot write into %s\n", folder.c_str());
        return 1;
    }
    testing_wav::write_file((folder / "речь.wav").string(),
                            testing_wav::mono16(to_i16(speech_like(47000, 21))));
    testing_wav::write_file((folder / "тишина.wav").string(), testing_wav::mono16({}));
    testing_wav::write_file((folder / "не-wav.wav").string(), {'R', 'I', 'F', 'F', 0, 0, 0, 0});
    return 0;
}
