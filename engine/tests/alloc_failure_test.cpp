// Each allocation of a model load and of a WAV read made to fail in turn: every failure that
// stops the operation is reported as out of memory, never as a file that cannot be opened or
// read, and nothing is left allocated.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_model.h"
#include "failing_allocation.h"
#include "ga_wav.h"
#include "gigaam.h"
#include "shell/tests/testing/scratch_dir.h"
#include "testing/wav_writer.h"

namespace {

using namespace testing_model;

// Runs the operation with its n-th allocation failing, for n = 0, 1, ... until it makes fewer
// allocations than n; each failed run must have said out of memory (after `prefix`, when the
// message has one). The operation writes its message into the buffer. Returns the runs.
template <typename Operation>
long fail_each_allocation(Operation operation, const std::string &prefix = "") {
    long n = 0;
    for (;; ++n) {
        char err[256] = "";
        bool ok = false, fired = false;
        {
            failing_allocation failing(n);
            ok = operation(err, sizeof err);
            fired = failing.failed();
        }
        std::string error = err;
        if (error.rfind(prefix, 0) == 0) error.erase(0, prefix.size());
        if (!fired) {
            EXPECT_TRUE(ok) << "without a failure: " << error;
            break;
        }
        // A failure the operation can do without (a stdio buffer) changes nothing.
        if (!ok) {
            EXPECT_EQ(error.rfind("out of memory", 0), 0u) << "allocation " << n << ": " << error;
        }
    }
    return n;
}

TEST(AllocationFailure, EveryFailedAllocationOfALoadSaysOutOfMemory) {
    dictella::testing::ScratchDir scratch("alloc_failure_model");
    const std::string path = (scratch / "model.gigaam").string();
    e2e_options options;
    options.form = weight_form::f16;  // f16 tensors widened at load allocate too
    const model_writer writer = e2e_writer(options);
    ASSERT_TRUE(writer.write(path));
    const std::vector<uint8_t> image = writer.image();
    for (bool from_file : {true, false}) {
        SCOPED_TRACE(from_file ? "from the file" : "from memory");
        const long allocations = fail_each_allocation([&](char *err, size_t err_size) {
            gigaam_model *m =
                from_file ? gigaam_model_load(path.c_str(), err, err_size)
                          : gigaam_model_load_memory(image.data(), image.size(), err, err_size);
            gigaam_model_free(m);
            return m != nullptr;
        });
        EXPECT_GT(allocations, 10) << "a load makes many allocations";
    }
}

TEST(AllocationFailure, EveryFailedAllocationOfAWavReadSaysOutOfMemory) {
    dictella::testing::ScratchDir scratch("alloc_failure_wav");
    const std::string path = (scratch / "a.wav").string();
    testing_wav::write_file(path, testing_wav::mono16(to_i16(speech_like(4000))));
    const long allocations = fail_each_allocation(
        [&](char *err, size_t err_size) {
            float *samples = nullptr;
            uint64_t frames = 0;
            uint32_t rate = 0;
            const int rc = ga_wav_read(path.c_str(), &samples, &frames, &rate, err, err_size);
            std::free(samples);
            return rc == 0;
        },
        path + ": ");
    EXPECT_GE(allocations, 3) << "the file, its bytes and the samples";
}

}  // namespace
