// Writes the files for comparing two builds of glossa_cli: the end-to-end model and three
// recordings, with Cyrillic names, into the folder given.
//   e2e_fixture <folder>
#include <cstdio>
#include <filesystem>
#include <string>

#include "e2e_model.h"
#include "testing/wav_writer.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fputs("usage: e2e_fixture folder\n", stderr);
        return 2;
    }
    using namespace testing_model;
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    if (!e2e_writer().write((folder / "модель.gigaam").string())) {
        std::fprintf(stderr, "cannot write into %s\n", argv[1]);
        return 1;
    }
    testing_wav::write_file((folder / "речь.wav").string(),
                            testing_wav::mono16(to_i16(speech_like(47000, 21))));
    testing_wav::write_file((folder / "тишина.wav").string(), testing_wav::mono16({}));
    testing_wav::write_file((folder / "не-wav.wav").string(), {'R', 'I', 'F', 'F', 0, 0, 0, 0});
    return 0;
}
