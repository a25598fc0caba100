// The services' small parsers and formats: strict base64, the WAV header, UTF-8 handling,
// the link allow-list and desktop information.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "framework/utf8.h"
#include "manifest/settings.h"
#include "service_fixture.h"
#include "services/base64.h"
#include "services/links.h"
#include "services/service_commands.h"
#include "services/wav_file.h"

namespace dictella {
namespace {

namespace fs = std::filesystem;

// The inputs cover the three endings of base64: two pad signs leave one byte, one leaves two, none
// leaves three. "+/+/" uses the last two letters of the alphabet, 62 and 63, whose bits regroup as
// FB FF BF. The zero bytes are built with an explicit count, because a plain literal would end at
// the first of them.
TEST(Base64, DecodesCanonicalText) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"AA==", std::string(1, '\0')},
        {"AAA=", std::string(2, '\0')},
        {"AAAA", std::string(3, '\0')},
        {"/w==", "\xFF"},
        {"+/+/", "\xFB\xFF\xBF"},
        {"aGVsbG8gd29ybGQ=", "hello world"},
        {"aGVsbG8gd29ybGQh", "hello world!"},
        {"aGVsbG8gd29ybA==", "hello worl"},
    };
    for (const auto &c : cases) {
        auto decoded = gigaam::decode_base64(c.in);
        ASSERT_TRUE(decoded) << c.in << ": " << decoded.error();
        EXPECT_EQ(*decoded, c.out) << c.in;
    }
}

// The expected texts also fix which fault wins. "AAAA\n" has five characters, yet the bad symbol
// is reported and not the length; "\nAAA\n" is bad at both ends, and offset 4 is the one named.
// The last symbol before the padding must have zeros in its unused bits: in "AB==" the B is
// 000001, its lower four bits belong to no byte, and so 66 at offset 1 is refused.
TEST(Base64, DescribesEachFault) {
    struct Case {
        std::string in, error;
    } cases[] = {
        {"AAAA\nAAA", "Invalid symbol 10, offset 4."},
        {"AAAA AAA", "Invalid symbol 32, offset 4."},
        {"AAAAAAA\n", "Invalid symbol 10, offset 7."},
        {"AAAA\n", "Invalid symbol 10, offset 4."},
        {"\nAAAA", "Invalid symbol 10, offset 0."},
        {"\nAAA\n", "Invalid symbol 10, offset 4."},
        {"ab-_", "Invalid symbol 45, offset 2."},
        {"ab_c", "Invalid symbol 95, offset 2."},
        {"A=AA", "Invalid symbol 61, offset 1."},
        {"====", "Invalid symbol 61, offset 0."},
        {"AA=A", "Invalid symbol 61, offset 2."},
        {"AA==AAAA", "Invalid symbol 61, offset 2."},
        {"AAAA=", "Invalid symbol 61, offset 4."},
        {"A", "Invalid input length: 1"},
        {"AAAAA", "Invalid input length: 5"},
        {"AA", "Invalid padding"},
        {"AAA", "Invalid padding"},
        {"AA=", "Invalid padding"},
        {"aGVsbG8", "Invalid padding"},
        {"AB==", "Invalid last symbol 66, offset 1."},
        {"AAB=", "Invalid last symbol 66, offset 2."},
        {"/x==", "Invalid last symbol 120, offset 1."},
    };
    // Decoding must fail as a whole: no case accepts a partly decoded result.
    for (const auto &c : cases) {
        auto decoded = gigaam::decode_base64(c.in);
        ASSERT_FALSE(decoded) << c.in;
        EXPECT_EQ(decoded.error(), c.error) << c.in;
    }
}

// Reads in binary mode, so the bytes can be compared one for one. A file that cannot be opened
// gives an empty string and no error.
std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WavFile, HeaderIsByteForByte) {
    // 32000 data bytes are 0x7D00, stored low byte first as 00 7D. The RIFF size counts the 36
    // header bytes that follow it as well: 32036 is 0x7D24. The rate 0x3E80 is 16000, and with one
    // channel of two bytes per sample that gives 32000 bytes a second.
    auto h = gigaam::wav_header(32000);
    const unsigned char expected[44] = {'R',  'I',  'F', 'F', 0x24, 0x7D, 0, 0, 'W', 'A', 'V', 'E',
                                        'f',  'm',  't', ' ', 16,   0,    0, 0, 1,   0,   1,   0,
                                        0x80, 0x3E, 0,   0,   0x00, 0x7D, 0, 0, 2,   0,   16,  0,
                                        'd',  'a',  't', 'a', 0x00, 0x7D, 0, 0};
    EXPECT_EQ(std::string(h.begin(), h.end()),
              std::string(std::begin(expected), std::end(expected)));
}

TEST(WavFile, WritesTheSamplesUnchangedAndOddCountsWithoutPad) {
    testing::ScratchDir dir;
    auto path = dir.path() / "a.wav";
    // Three bytes are one and a half 16-bit samples. The file must be 44 + 3 = 47 bytes, with 36 +
    // 3 = 39 (0x27) as the RIFF size and 3 as the data size, so no pad byte is added or counted.
    std::string pcm = "\x01\x02\x03";
    ASSERT_TRUE(gigaam::write_wav_file(path, pcm));
    std::string bytes = read_file(path);
    ASSERT_EQ(bytes.size(), 47u);
    // The length 4 is given because the literal contains zero bytes, at which the string would
    // otherwise stop.
    EXPECT_EQ(bytes.substr(4, 4), std::string("\x27\0\0\0", 4));
    EXPECT_EQ(bytes.substr(40, 4), std::string("\x03\0\0\0", 4));
    EXPECT_EQ(bytes.substr(44), pcm);
    // The file may be read and written by its owner alone.
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // The folder above the file is not created on demand; the system's reason is passed on behind
    // the fixed prefix.
    auto failed = gigaam::write_wav_file(dir.path() / "missing" / "a.wav", pcm);
    EXPECT_EQ(failed.error(), "временный wav: No such file or directory (os error 2)");
}

// A name already taken, by a file or a link someone planted, is never written through.
TEST(WavFile, TakenNamesAreRefused) {
    testing::ScratchDir dir;
    auto target = dir.path() / "target";
    std::ofstream(target) << "keep";
    struct Case {
        std::string name;
        // Each case puts something different under the name before the write is tried.
        std::function<void(const fs::path &)> plant;
    } cases[] = {
        {"file.wav", [](const fs::path &p) { std::ofstream(p) << "planted"; }},
        {"link.wav", [&](const fs::path &p) { fs::create_symlink(target, p); }},
        {"dangling.wav", [&](const fs::path &p) { fs::create_symlink(dir.path() / "new", p); }},
    };
    for (const auto &c : cases) {
        auto path = dir.path() / c.name;
        c.plant(path);
        // All three must fail with "File exists", the dangling link too: its target does not
        // exist, but the link itself takes the name.
        EXPECT_EQ(gigaam::write_wav_file(path, "\x01\x02").error(),
                  "временный wav: File exists (os error 17)")
            << c.name;
    }
    // These show that the refusal came before any byte was written. Following the dangling link
    // would have created "new".
    EXPECT_EQ(read_file(target), "keep");
    EXPECT_EQ(read_file(dir.path() / "file.wav"), "planted");
    EXPECT_FALSE(fs::exists(dir.path() / "new"));
}

TEST(Utf8, LossyDecodingAndWhiteSpace) {
    // The literal is split after \xFF because "b" is a hex digit and would be read as part of the
    // escape.
    EXPECT_EQ(utf8::decode_lossy("a\xFF"
                                 "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(utf8::decode_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // cut sequence: one
    // Here each of the three bytes gets its own replacement character, unlike the cut sequence
    // above, which gets one for both bytes.
    EXPECT_EQ(utf8::decode_lossy("\xED\xA0\x80"),
              "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(utf8::decode_lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
    // An overlong form of the zero character: decodable by arithmetic, but not valid UTF-8.
    EXPECT_FALSE(utf8::is_valid("\xC0\x80"));
    EXPECT_TRUE(utf8::is_valid("слово"));
    // The ideographic space and the no-break space are trimmed like ASCII blanks, while the two
    // spaces between the words stay.
    EXPECT_EQ(utf8::trim("\xE3\x80\x80 \t\n word  two\xC2\xA0\r\n"), "word  two");
    EXPECT_EQ(utf8::trim(" \xE2\x80\xA8 "), "");
    EXPECT_EQ(utf8::trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not white space
    // Code points, not bytes: continuation bytes 0x80-0x9F of letters stay, C1 controls go.
    EXPECT_EQ(utf8::without_controls("\x01\xD1\x80\xC2\x85\x7F\t\xD0\x82\r\n\xC2\x9F"),
              "\xD1\x80\t\xD0\x82\n");
    // The limit of 2 drops the rest, so "b" and "c" do not end up in the second piece. U+0085 at
    // the start and the em space U+2003 both count as separators.
    auto pieces = utf8::split_white_space("\xC2\x85 GET\xE2\x80\x83/a b c", 2);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], "GET");
    EXPECT_EQ(pieces[1], "/a");
}

TEST(Links, AllowOnlyTheTwoPrefixes) {
    // Built from the settings, so the table follows a change of origin. The substr(5) below cuts
    // "https" off to make a plain http address of the same host. The slash after the origin is
    // part of the prefix: without it, a longer host name that merely begins with the origin would
    // pass.
    std::string web(settings::web_origin), storage(settings::update_origin);
    struct Case {
        std::string url;
        bool allowed;
    } cases[] = {
        {web + "/", true},
        {web + "/audionotes/?a=1&b=two words#x", true},
        {storage + "/dictella/desktop/", true},
        {storage + "/dictella/desktop/setup.exe", true},
        {web, false},
        {web + ".evil.example/", false},
        {web + "x/", false},
        {"http" + web.substr(5) + "/", false},
        {storage + "/", false},
        {storage + "/dictella/desktop", false},
        {storage + "/dictella/other/setup.exe", false},
        {"", false},
        // Dot segments, as browsers read them, would leave the folder the prefix names.
        {storage + "/dictella/desktop/../../outside/setup.exe", false},
        {storage + "/dictella/desktop/%2e%2e/%2e%2e/outside/setup.exe", false},
        {storage + "/dictella/desktop/%2E%2E/x.exe", false},
        {storage + "/dictella/desktop/.%2e/x.exe", false},
        {storage + "/dictella/desktop/%2E./x.exe", false},
        {storage + "/dictella/desktop/..\\..\\outside\\setup.exe", false},
        {storage + "/dictella/desktop/.\t./x.exe", false},
        {storage + "/dictella/desktop/%2\ne%2e/x.exe", false},
        {storage + "/dictella/desktop/sub/..", false},
        {storage + "/dictella/desktop/./setup.exe", false},
        {storage + "/dictella/desktop/%2e/setup.exe", false},
        {web + "/audionotes/../../x", false},
        // Only whole segments count, and only in the path.
        {storage + "/dictella/desktop/.../setup.exe", true},
        {storage + "/dictella/desktop/..setup.exe", true},
        {storage + "/dictella/desktop/%2e%2e%2e/x.exe", true},
        {storage + "/dictella/desktop/..%2fx.exe", true},
        {storage + "/dictella/desktop/%2f../x.exe", true},
        {storage + "/dictella/desktop/setup.exe?back=/../../x", true},
        {web + "/audionotes/#/../../x", true},
    };
    for (const auto &c : cases) EXPECT_EQ(is_allowed_link(c.url), c.allowed) << c.url;
    // The comparison is by exact case, so an upper-case spelling of an allowed origin is refused.
    // The cast to unsigned char is needed because toupper is undefined for negative values.
    std::string upper = web;
    for (auto &ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_FALSE(is_allowed_link(upper + "/"));
}

TEST(Links, OpenExternalOpensAllowedAddressesUnchanged) {
    testing::ScratchDir root;
    auto app = testing::make_app(root.path());
    // The blank and the quotes must reach the opener as they are, neither escaped nor cut.
    std::string url = std::string(settings::web_origin) + "/notes?q=a b&c=\"d\"";
    auto opened = testing::run_command(app, open_external_command, {{"url", url}});
    EXPECT_TRUE(opened->resolved());
    EXPECT_TRUE(opened->value().is_null());
    EXPECT_EQ(app->opened(), std::vector<std::string>{url});

    EXPECT_EQ(testing::run_command(app, open_external_command, {{"url", "https://evil.example/"}})
                  ->error(),
              "недопустимая ссылка");
    // From here on the opener itself fails, which has its own message with the opener's reason
    // after it.
    app->set_open_result(Status::fail("no browser"));
    EXPECT_EQ(testing::run_command(app, open_external_command, {{"url", url}})->error(),
              "не удалось открыть ссылку: no browser");
    // The successful and the failed attempt are recorded; the refused address never got as far as
    // the opener.
    EXPECT_EQ(app->opened().size(), 2u);
    // An address of the wrong type is an error too, but its wording is left open.
    EXPECT_FALSE(testing::run_command(app, open_external_command, {{"url", 1}})->error().empty());
}

TEST(Links, DesktopInfoIsFixed) {
    testing::ScratchDir root;
    auto app = testing::make_app(root.path());
    // The answer does not depend on the arguments, even when they name another system. Comparing
    // the dumped text fixes the order of the keys as well.
    for (Json args : {Json::object(), Json{{"os", "mac"}, {"x", 1}}}) {
        EXPECT_EQ(testing::run_command(app, desktop_info_command, args)->value().dump(),
                  R"({"os":"linux","version":"0.1.16"})");
    }
}

}  // namespace
}  // namespace dictella
