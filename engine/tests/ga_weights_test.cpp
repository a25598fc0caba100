// The model container: header and table validation, typed lookups, probes, the f16 widening,
// owned buffers and the first-error latch.
#include "ga_weights.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "testing/model_writer.h"

// The out-of-memory case asks for 2^62 bytes; under AddressSanitizer that must fail as it
// does in production, with NULL, instead of ending the process.
extern "C" const char *__asan_default_options() {
    return "allocator_may_return_null=1";
}

namespace {

using testing_model::entry_offset;
using testing_model::model_writer;
using testing_model::put_u32;
using testing_model::put_u64;

// A record opened from a memory image that the fixture keeps alive.
class Weights : public ::testing::Test {
  protected:
    // Frees what the record holds even when an assertion ends a test early. Tests that close w
    // themselves get a second close here, so closing has to be repeatable.
    ~Weights() override { ga_weights_close(&w); }

    // The bytes are copied into the fixture because the record borrows them instead of copying.
    // Replacing the image ends the life of the old bytes, so pointers from an earlier open must
    // not be used afterwards.
    int open(const std::vector<uint8_t> &bytes) {
        image = bytes;
        return ga_weights_open_memory(&w, image.data(), image.size());
    }
    int open(const model_writer &m) { return open(m.image()); }
    std::string error() const { return w.error; }

    // Starts zeroed, so that a close before any open finds nothing to release.
    ga_weights w{};
    std::vector<uint8_t> image;
};

// Concatenation through a stream: GCC 12 warns falsely on chains of std::string operator+.
template <typename... T>
std::string cat(const T &...parts) {
    // Numbers and strings can be mixed, as each part is written with its own stream operator.
    std::ostringstream out;
    (out << ... << parts);
    return out.str();
}

// Comparing bit patterns tells 0 from -0, which == on floats does not. memcpy reads the bits
// without breaking the aliasing rules.
uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// The common model: a 2 x 3 matrix, a vector of two and one integer. Many tests rely on these
// names, shapes and values.
model_writer three_tensors() {
    model_writer m;
    m.mat("a", 2, 3, {1, 2, 3, 4, 5, 6}).vec("b", {7, 8}).config("config.n", 5);
    return m;
}

TEST_F(Weights, HeaderErrorsNameTheSupportedVersion) {
    std::vector<uint8_t> good = three_tensors().image();
    // The header takes 16 bytes, so 15 are one too few.
    std::vector<uint8_t> short_image(good.begin(), good.begin() + 15);
    std::vector<uint8_t> magic = good;
    magic[0] = 'X';
    std::vector<uint8_t> version = good;
    // The version is the 32-bit number at byte 8, after the magic; 2 is not supported.
    put_u32(version, 8, 2);
    for (const auto &bytes : {short_image, magic, version}) {
        EXPECT_EQ(open(bytes), -1);
        EXPECT_EQ(error(), "not a .gigaam v1 file");
        ga_weights_close(&w);
    }
}

TEST_F(Weights, NullImage) {
    // The size claims 100 bytes, so it is the null pointer itself that has to be noticed.
    EXPECT_EQ(ga_weights_open_memory(&w, nullptr, 100), -1);
    EXPECT_EQ(error(), "no model data");
}

TEST_F(Weights, TableMustFitTheImage) {
    // Three entries of dimension 0 and size 0: exactly 16 + 3 x 136 bytes.
    model_writer m;
    // A single dimension of 0 makes the element count 0, as in {4, 0}. Such tensors need no data,
    // so the image ends with the table at 16 + 408 = 424 bytes.
    m.f32("x", {0}, {}).f32("y", {4, 0}, {}).i8("z", {0, 7}, {});
    std::vector<uint8_t> bytes = m.image();
    ASSERT_EQ(bytes.size(), entry_offset(3));
    EXPECT_EQ(open(bytes), 0);
    EXPECT_EQ(w.count, 3u);
    // An empty tensor that exists gives a non-null pointer, so that null keeps meaning failure.
    // The pointer must not be read through.
    EXPECT_NE(ga_weights_flat(&w, 0, "y"), nullptr);
    EXPECT_EQ(error(), "");
    ga_weights_close(&w);
    // One byte less cuts into the third entry. The whole table is then refused and the count stays
    // 0, unlike a single corrupt entry, which leaves those before it readable.
    bytes.pop_back();
    EXPECT_EQ(open(bytes), -1);
    EXPECT_EQ(error(), "truncated tensor table");
    EXPECT_EQ(w.count, 0u);
}

// Rewrites one table entry of an image.
using entry_patch = void (*)(std::vector<uint8_t> &image, uint64_t entry);

// An entry is 136 bytes: the name in the first 96, then the dtype at 96, the number of dimensions
// at 100, up to four dimensions from 104, the data offset at 120 and the size in bytes at 128. A
// fifth dimension would be written over the offset.
void set_dims(std::vector<uint8_t> &image, uint64_t entry, std::vector<uint32_t> dims,
              uint64_t size) {
    put_u32(image, entry + 100, static_cast<uint32_t>(dims.size()));
    for (size_t d = 0; d < dims.size(); ++d) put_u32(image, entry + 104 + 4 * d, dims[d]);
    put_u64(image, entry + 128, size);
}

TEST_F(Weights, FirstCorruptEntryIsReported) {
    struct bad_entry {
        const char *what;
        entry_patch patch;
    };
    // Each tensor has four floats, or 16 bytes, so sizes of 12 and 20 are one element off. The
    // offset and size of 1 << 20 lie far beyond this small image. Byte 95 is the last of the name
    // and has to be the terminator.
    const bad_entry cases[] = {
        {"dtype 5", [](std::vector<uint8_t> &m, uint64_t e) { put_u32(m, e + 96, 5); }},
        {"ndim 5", [](std::vector<uint8_t> &m, uint64_t e) { put_u32(m, e + 100, 5); }},
        {"name not terminated", [](std::vector<uint8_t> &m, uint64_t e) { m[e + 95] = 'x'; }},
        {"offset past the image",
         [](std::vector<uint8_t> &m, uint64_t e) { put_u64(m, e + 120, 1 << 20); }},
        {"size past the image",
         [](std::vector<uint8_t> &m, uint64_t e) { put_u64(m, e + 128, 1 << 20); }},
        {"size one element short",
         [](std::vector<uint8_t> &m, uint64_t e) { put_u64(m, e + 128, 12); }},
        {"size one element long",
         [](std::vector<uint8_t> &m, uint64_t e) { put_u64(m, e + 128, 20); }},
        // Counts that would wrap around to the stored size of 0.
        {"dims multiply to 2^64",
         [](std::vector<uint8_t> &m, uint64_t e) {
             // Four times 2^16 multiplies to 2^64 elements, which is 0 in 64 bits and would agree
             // with the stored size if the product were not checked for overflow.
             set_dims(m, e, {1u << 16, 1u << 16, 1u << 16, 1u << 16}, 0);
         }},
        {"bytes come to 2^64",
         [](std::vector<uint8_t> &m, uint64_t e) {
             // Here the count of 2^62 elements still fits into 64 bits; only the step to bytes,
             // times 4, reaches 2^64 and wraps to 0.
             set_dims(m, e, {1u << 31, 1u << 31}, 0);
         }},
    };
    for (const bad_entry &c : cases) {
        model_writer m;
        for (int i = 0; i < 8; ++i) m.vec(cat("t", i), {1, 2, 3, 4});
        std::vector<uint8_t> bytes = m.image();
        c.patch(bytes, entry_offset(3));
        c.patch(bytes, entry_offset(7));  // also bad, but only the first is named
        EXPECT_EQ(open(bytes), -1) << c.what;
        EXPECT_EQ(error(), "corrupt tensor entry 3") << c.what;
        // Entries before the bad one stay readable; nothing reads the bad ones.
        EXPECT_NE(ga_weights_mat(&w, 4, 0, "t0"), nullptr);
        EXPECT_EQ(ga_weights_mat(&w, 4, 0, "t3"), nullptr);
        // The casts carry the bit pattern of 2^31, the dimensions written by the last case. Even a
        // request for that very shape must not yield a pointer.
        EXPECT_EQ(ga_weights_mat(&w, int32_t(1u << 31), int32_t(1u << 31), "t3"), nullptr);
        ga_weights_close(&w);
    }
}

TEST_F(Weights, EmptyTableOpensAndEveryLookupIsMissing) {
    ASSERT_EQ(open(model_writer().image()), 0);
    // ga_weights_find leaves no error when nothing matches, so it can be used to ask whether a
    // tensor exists. The typed lookup after it does record one.
    EXPECT_EQ(ga_weights_find(&w, "a"), nullptr);
    EXPECT_EQ(error(), "");
    EXPECT_EQ(ga_weights_mat(&w, 1, 1, "a"), nullptr);
    EXPECT_EQ(error(), "missing tensor a");
}

TEST_F(Weights, MissingTensorMessages) {
    struct lookup {
        const char *message;
        void (*run)(ga_weights *);
    };
    // The name argument is a printf-style format, so "w.%d" with 7 looks for w.7. A tensor of the
    // wrong type counts as missing for the integer and byte lookups.
    const lookup cases[] = {
        {"missing tensor w.7",
         [](ga_weights *w) { EXPECT_EQ(ga_weights_mat(w, 2, 3, "w.%d", 7), nullptr); }},
        {"missing tensor f16",
         [](ga_weights *w) { EXPECT_EQ(ga_weights_mat_f16(w, 2, 3, "f16"), nullptr); }},
        {"missing tensor i8",
         [](ga_weights *w) { EXPECT_EQ(ga_weights_mat_i8(w, 2, 3, "i8"), nullptr); }},
        {"missing tensor flat",
         [](ga_weights *w) { EXPECT_EQ(ga_weights_flat(w, 6, "flat"), nullptr); }},
        {"missing int tensor n",
         [](ga_weights *w) {
             // Starts at 9 to show that a failed lookup sets the count to 0 and does not leave the
             // old value.
             int32_t count = 9;
             EXPECT_EQ(ga_weights_i32(w, "n", &count), nullptr);
             EXPECT_EQ(count, 0);
         }},
        {"missing int tensor a",
         [](ga_weights *w) {  // exists, but f32
             int32_t count = 9;
             EXPECT_EQ(ga_weights_i32(w, "a", &count), nullptr);
             EXPECT_EQ(count, 0);
         }},
        {"missing byte tensor config.n",
         [](ga_weights *w) {  // exists, but i32
             uint64_t count = 9;
             EXPECT_EQ(ga_weights_u8(w, "config.n", &count), nullptr);
             EXPECT_EQ(count, 0u);
         }},
    };
    for (const lookup &c : cases) {
        // Opened anew for each case, since a recorded error stays until the next open and would
        // hide the following ones.
        ASSERT_EQ(open(three_tensors()), 0);
        c.run(&w);
        EXPECT_EQ(error(), c.message);
        ga_weights_close(&w);
    }
}

TEST_F(Weights, ShapeRules) {
    model_writer m = three_tensors();
    // A tensor without dimensions still has one element. It and the cube have no matrix shape, so
    // they are read through ga_weights_flat.
    m.f32("scalar", {}, {2.5f}).f32("cube", {2, 2, 2}, std::vector<float>(8, 1.0f));
    ASSERT_EQ(open(m), 0);
    const float *a = ga_weights_mat(&w, 2, 3, "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a[5], 6.0f);
    // A column count of 0 asks for a tensor of one dimension, here the vector of two.
    EXPECT_EQ(ga_weights_mat(&w, 2, 0, "b")[1], 8.0f);
    // The flat lookup compares only the number of elements: 1 for the scalar, 2 * 2 * 2 = 8 for
    // the cube.
    EXPECT_EQ(ga_weights_flat(&w, 1, "scalar")[0], 2.5f);
    EXPECT_EQ(ga_weights_flat(&w, 8, "cube")[7], 1.0f);
    EXPECT_EQ(ga_weights_flat(&w, 6, "a"), a);  // in place
    EXPECT_EQ(error(), "");

    struct mismatch {
        int rows, cols;
        const char *name, *message;
    };
    // An equal element count is not enough: "a" has six elements but is refused as 3 x 2. The
    // number of dimensions has to agree as well, so "b" is not a 2 x 1 matrix and the scalar is
    // neither [1] nor [1,1].
    const mismatch cases[] = {
        {3, 2, "a", "a: expected shape [3,2]"},
        {2, 0, "a", "a: expected shape [2,0]"},
        {2, 1, "b", "b: expected shape [2,1]"},
        {1, 0, "scalar", "scalar: expected shape [1,0]"},
        {1, 1, "scalar", "scalar: expected shape [1,1]"},
    };
    for (const mismatch &c : cases) {
        ga_weights_close(&w);
        ASSERT_EQ(open(m), 0);
        // The name goes through "%s" so that it is taken as text and not as a format.
        EXPECT_EQ(ga_weights_mat(&w, c.rows, c.cols, "%s", c.name), nullptr);
        EXPECT_EQ(error(), c.message);
    }
    ga_weights_close(&w);
    ASSERT_EQ(open(m), 0);
    EXPECT_EQ(ga_weights_flat(&w, 7, "cube"), nullptr);
    EXPECT_EQ(error(), "cube: expected 7 elements");
    ga_weights_close(&w);
    ASSERT_EQ(open(m), 0);
    // Asking for the right count of one gets past the count check and reaches the type check.
    // Asking for two, further down, stops at the count although the type is wrong as well.
    EXPECT_EQ(ga_weights_flat(&w, 1, "config.n"), nullptr);  // count before dtype
    EXPECT_EQ(error(), "config.n: not a float tensor");
    ga_weights_close(&w);
    ASSERT_EQ(open(m), 0);
    EXPECT_EQ(ga_weights_flat(&w, 2, "config.n"), nullptr);
    EXPECT_EQ(error(), "config.n: expected 2 elements");
}

TEST_F(Weights, HalfTensorsWidenExactlyAndProbesRecordNothing) {
    // Every finite half from a sweep of bit patterns, with subnormals, zeros and infinities.
    std::vector<uint16_t> halves;
    // Steps of 37 give a spread of signs, exponents and fractions. An exponent of all ones with a
    // non-zero fraction is a NaN, and those patterns are left out.
    for (uint32_t h = 0; h < 0x10000; h += 37)
        if ((h & 0x7c00) != 0x7c00 || (h & 0x3ff) == 0) halves.push_back(static_cast<uint16_t>(h));
    // The smallest subnormal and negative zero are added by hand, because neither 1 nor 32768 is a
    // multiple of 37.
    halves.push_back(0x0001);
    halves.push_back(0x8000);
    const uint32_t n = static_cast<uint32_t>(halves.size());
    model_writer m;
    m.f16_bits("h", {1, n}, halves).i8("q", {1, 4}, {1, -2, 3, -128});
    ASSERT_EQ(open(m), 0);

    // The shape is right and only the type differs, so these two return null without an error. A
    // caller can try one type after another and still have an empty error text.
    EXPECT_EQ(ga_weights_mat_i8(&w, 1, n, "h"), nullptr);
    EXPECT_EQ(ga_weights_mat_f16(&w, 1, 4, "q"), nullptr);
    EXPECT_EQ(error(), "");
    // This lookup gives the stored 16-bit patterns, while ga_weights_mat and ga_weights_flat turn
    // the same tensor into floats.
    const uint16_t *raw = ga_weights_mat_f16(&w, 1, n, "h");
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(std::memcmp(raw, halves.data(), 2 * n), 0);
    EXPECT_EQ(ga_weights_mat_i8(&w, 1, 4, "q")[3], -128);

    const float *wide = ga_weights_mat(&w, 1, n, "h");
    ASSERT_NE(wide, nullptr);
    for (uint32_t i = 0; i < n; ++i)
        ASSERT_EQ(bits(wide[i]), bits(testing_model::float_from_half(halves[i])))
            << std::hex << halves[i];
    // Asked twice, widened twice, each into a buffer of its own.
    const float *again = ga_weights_flat(&w, n, "h");
    EXPECT_NE(again, wide);
    EXPECT_EQ(w.buffer_count, 2u);
    EXPECT_EQ(error(), "");

    // A wrong shape is reported by the probes too.
    EXPECT_EQ(ga_weights_mat_f16(&w, 2, n, "h"), nullptr);
    EXPECT_EQ(error(), cat("h: expected shape [2,", n, "]"));
}

TEST_F(Weights, FirstDuplicateWinsAndNamesMatchExactly) {
    // The name field has 96 bytes with its terminator, so 95 characters are the longest possible
    // name.
    const std::string name95(95, 'n');
    model_writer m;
    m.vec("dup", {1})
        .vec("dup", {2})
        .vec(name95, {3})
        .ints("ints", {4, 5, 6})
        .string("text", "e2e");
    m.ints("dup_int", {1})
        .string("dup_int", "x");  // the first entry decides, even with the wrong dtype
    ASSERT_EQ(open(m), 0);
    EXPECT_EQ(ga_weights_mat(&w, 1, 0, "dup")[0], 1.0f);
    // The result points into the record's own table, so it is valid no longer than the open
    // record.
    EXPECT_EQ(ga_weights_find(&w, "dup"), &w.table[0]);
    EXPECT_EQ(ga_weights_mat(&w, 1, 0, "%s", name95.c_str())[0], 3.0f);
    EXPECT_EQ(ga_weights_find(&w, "du"), nullptr);
    // The first 95 characters agree with a stored name; the comparison must still see the extra
    // one.
    EXPECT_EQ(ga_weights_find(&w, cat(name95, "n").c_str()), nullptr);  // 96 characters
    int32_t count = 0;
    const int32_t *ints = ga_weights_i32(&w, "ints", &count);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(ints[2], 6);
    uint64_t bytes = 0;
    const uint8_t *text = ga_weights_u8(&w, "text", &bytes);
    ASSERT_EQ(bytes, 3u);
    // The length is passed explicitly because the stored text is not counted with a terminator:
    // "e2e" is exactly 3 bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(text), 3), "e2e");
    EXPECT_EQ(error(), "");
    // The first dup_int holds integers. The search does not go on to the later entry that would
    // have the right type, and reports the name as missing.
    EXPECT_EQ(ga_weights_u8(&w, "dup_int", &bytes), nullptr);
    EXPECT_EQ(error(), "missing byte tensor dup_int");
}

TEST_F(Weights, LongFormattedNamesAreCutAndNeverMatch) {
    ASSERT_EQ(open(three_tensors()), 0);
    // The formatted name is cut to 127 characters. That is still longer than the 95 a stored name
    // can have, so a cut name cannot match a tensor by accident.
    const std::string name(200, 'z');
    EXPECT_EQ(ga_weights_mat(&w, 1, 0, "%s", name.c_str()), nullptr);
    EXPECT_EQ(error(), cat("missing tensor ", std::string(127, 'z')));
}

TEST_F(Weights, OnlyTheFirstErrorIsKept) {
    ASSERT_EQ(open(three_tensors()), 0);
    // Three failures in a row: a wrong shape, an unknown name and a direct call. Only the first
    // leaves its text, which lets a loader do many lookups and check for failure once at the end.
    ga_weights_mat(&w, 9, 9, "a");
    ga_weights_mat(&w, 1, 1, "nope");
    ga_weights_fail(&w, "later %d", 1);
    EXPECT_EQ(ga_weights_failed(&w), 1);
    EXPECT_EQ(error(), "a: expected shape [9,9]");
    // Closing resets the data and the count but keeps the message, so a caller can release the
    // record first and report the reason afterwards.
    ga_weights_close(&w);
    EXPECT_EQ(error(), "a: expected shape [9,9]");  // survives the close
    EXPECT_EQ(w.data, nullptr);
    EXPECT_EQ(w.count, 0u);
    ASSERT_EQ(open(three_tensors()), 0);  // opening clears it
    EXPECT_EQ(ga_weights_failed(&w), 0);
    // A long message is cut to 255 characters.
    ga_weights_fail(&w, "%s", std::string(300, 'e').c_str());
    EXPECT_EQ(error(), std::string(255, 'e'));
}

TEST_F(Weights, OwnedBuffersAreZeroedAndFreedOnClose) {
    ASSERT_EQ(open(three_tensors()), 0);
    // A request for 0 bytes still returns a pointer with one readable zero byte, so null always
    // means failure.
    uint8_t *none = static_cast<uint8_t *>(ga_weights_alloc(&w, 0));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none[0], 0);
    const uint8_t *block = static_cast<const uint8_t *>(ga_weights_alloc(&w, 4096));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(block, block + 4096), std::vector<uint8_t>(4096, 0));
    // The two may lie in either order in memory, so both are allowed; what matters is that their
    // ranges do not meet.
    EXPECT_TRUE(block >= none + 1 || block + 4096 <= none) << "the buffers overlap";
    const uint64_t kept = w.buffer_count;  // small buffers may share one block
    EXPECT_GE(kept, 1u);
    // 2^62 bytes cannot be had. The failure records an error and must leave the list of buffers as
    // it was, so that the close frees only what exists.
    EXPECT_EQ(ga_weights_alloc(&w, uint64_t(1) << 62), nullptr);
    EXPECT_EQ(error(), "out of memory (4611686018427387904 bytes)");
    EXPECT_EQ(w.buffer_count, kept);
    ga_weights_close(&w);
    EXPECT_EQ(w.buffer_count, 0u);
    EXPECT_EQ(w.buffers, nullptr);
}

TEST_F(Weights, ManyBuffersAreZeroedAndApart) {
    // Sizes that fill blocks unevenly and cross from one block to the next, and large buffers
    // of their own. Each is zero when given out and is then filled with its own byte; at the
    // end every one must still hold it, so no two share a byte.
    ASSERT_EQ(open(three_tensors()), 0);
    const uint64_t sizes[] = {1, 63, 64, 65, 4096, 300000, 700000, 1 << 20, 3 << 20, 5 << 20};
    struct given {
        uint8_t *p;
        uint64_t size;
        uint8_t fill;
    };
    std::vector<given> buffers;
    for (int round = 0; round < 4; ++round)
        for (uint64_t size : sizes) {
            uint8_t *p = static_cast<uint8_t *>(ga_weights_alloc(&w, size));
            ASSERT_NE(p, nullptr) << size;
            ASSERT_EQ(std::count(p, p + size, 0), int64_t(size)) << size << " in round " << round;
            // Four rounds of ten sizes make 40 buffers, so the fill bytes run from 1 to 40: all
            // different and none 0. With more than 255 buffers they would repeat.
            const uint8_t fill = uint8_t(1 + buffers.size());
            std::memset(p, fill, size);
            buffers.push_back({p, size, fill});
        }
    // Checked only after all buffers are filled, since an overlap shows once a later fill has
    // overwritten an earlier buffer.
    for (const given &b : buffers)
        ASSERT_EQ(std::count(b.p, b.p + b.size, b.fill), int64_t(b.size))
            << "buffer " << int(b.fill);
    ga_weights_close(&w);
    EXPECT_EQ(w.buffer_count, 0u);
}

TEST_F(Weights, UnalignedBorrowedImage) {
    std::vector<uint8_t> bytes = three_tensors().image();
    // One byte in front shifts the whole image, and opening at data() + 1 then gives the reader an
    // odd address.
    bytes.insert(bytes.begin(), 0);
    ga_weights_close(&w);
    image = bytes;
    ASSERT_EQ(ga_weights_open_memory(&w, image.data() + 1, image.size() - 1), 0);
    // Borrowed means that the bytes stay with the fixture and the close does not free them.
    EXPECT_EQ(w.storage, uint32_t{GA_WEIGHTS_BORROWED});
    const ga_tensor_entry *e = ga_weights_find(&w, "a");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->dims[1], 3u);
    int32_t count = 0;
    const int32_t *n = ga_weights_i32(&w, "config.n", &count);
    int32_t value;
    // The integer may lie at an unaligned address, so it is copied out; reading it through the
    // pointer would be undefined.
    std::memcpy(&value, n, 4);
    EXPECT_EQ(value, 5);
}

class WeightsFile : public Weights {
  protected:
    void SetUp() override {
        // mkstemp writes the final name over the X's, so this has to be a writable array. It also
        // creates the file, empty, which FileErrors relies on.
        char name[] = "/tmp/ga_weights_testXXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path = name;
    }
    void TearDown() override { std::remove(path.c_str()); }
    std::string path;
};

TEST_F(WeightsFile, OpensFromAPathIntoAnOwnedImage) {
    ASSERT_TRUE(three_tensors().write(path));
    ASSERT_EQ(ga_weights_open(&w, path.c_str()), 0);
    EXPECT_EQ(w.storage, uint32_t{GA_WEIGHTS_OWNED});
    EXPECT_EQ(w.size, three_tensors().image().size());
    EXPECT_EQ(ga_weights_mat(&w, 2, 0, "b")[0], 7.0f);
}

// Large files are read in several ranges at once: every byte lands where it belongs, whatever
// the size (here on either side of where the ranges begin, and not a whole number of pages).
TEST_F(WeightsFile, LargeFilesArriveWhole) {
    // The first size gives 16760832 bytes of data, 16 KiB short of 16 MiB. The second gives
    // 21020900 bytes, a little over 20 MiB.
    for (int floats : {(4 << 20) - 4096, (5 << 20) + 12345}) {
        std::vector<float> values(static_cast<size_t>(floats));
        // The values repeat every 65521 floats, which is not a power of two, so a range read into
        // the wrong place at a round offset does not happen to match. They are small enough to be
        // exact in a float.
        for (size_t i = 0; i < values.size(); ++i) values[i] = float(i % 65521);
        model_writer m;
        m.mat("big", 1, floats, values).config("config.n", 5);
        const std::vector<uint8_t> image = m.image();
        ASSERT_TRUE(m.write(path));
        ASSERT_EQ(ga_weights_open(&w, path.c_str()), 0) << error();
        ASSERT_EQ(w.size, image.size());
        EXPECT_EQ(std::memcmp(w.data, image.data(), image.size()), 0) << floats << " floats";
        ga_weights_close(&w);
    }
}

TEST_F(WeightsFile, FileErrors) {
    EXPECT_EQ(ga_weights_open(&w, cat(path, ".missing").c_str()), -1);
    EXPECT_EQ(error(), cat("cannot open ", path, ".missing"));
    EXPECT_EQ(ga_weights_open(&w, path.c_str()), -1);  // empty file
    EXPECT_EQ(error(), cat("empty ", path));
    std::FILE *f = std::fopen(path.c_str(), "wb");
    // Eight bytes are only half a header, so the file is refused for its length whatever they say.
    std::fwrite("GIGAAMB1", 1, 8, f);
    std::fclose(f);
    EXPECT_EQ(ga_weights_open(&w, path.c_str()), -1);
    EXPECT_EQ(error(), "not a .gigaam v1 file");
    // A failed open can still hold memory, so the record has to be closed after a failure too;
    // here the fixture's destructor does it.
    EXPECT_NE(w.data, nullptr);  // kept until the close
}

}  // namespace
