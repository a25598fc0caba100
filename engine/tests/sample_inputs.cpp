// Writes a small int8 model and a speech-like 16 kHz recording, so that a glossa_cli outside
// the test programs (an installed or unpacked one) can be run on something real:
//   sample_inputs FOLDER    writes FOLDER/model.gigaam and FOLDER/speech.wav
#include <cstdio>
#include <fstream>
#include <string>

#include "e2e_model.h"
#include "testing/wav_writer.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: sample_inputs FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    testing_model::e2e_options options;
    options.form = testing_model::weight_form::int8;
    if (!testing_model::e2e_writer(options).write(folder + "/model.gigaam")) {
        std::fprintf(stderr, "cannot write %s/model.gigaam\n", folder.c_str());
        return 1;
    }
    const std::string wav = folder + "/speech.wav";
    testing_wav::write_file(
        wav, testing_wav::mono16(testing_model::to_i16(testing_model::speech_like(47000, 21))));
    if (!std::ifstream(wav)) {
        std::fprintf(stderr, "cannot write %s\n", wav.c_str());
        return 1;
    }
    return 0;
}
