/*
 * Checks how a recording travels from base64 argument to recognised text: the model and engine are
 * looked up, the audio is decoded and written to a temporary wav, the engine runs on it, and its
 * exit status and two outputs become an answer or an error. The fixture keeps model, engine and
 * cache under one scratch folder, and most tests swap the engine for a small shell script whose
 * behaviour they control. Nearly every path ends by checking that the cache folder is empty, since
 * the wav must disappear on success and failure alike. The last fixture runs the real engine and
 * compares the command's answer with a direct run of the same binary.
 */
#include "services/transcribe.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>

#include "base64_encode.h"
#include "e2e_model.h"
#include "framework/utf8.h"
#include "platform/posix/processes.h"
#include "service_fixture.h"
#include "services/model.h"
#include "services/service_commands.h"
#include "services/wav_file.h"

namespace dictella {
namespace {

namespace fs = std::filesystem;
using gigaam::kModelSize;

using testing::encode_base64;
using testing::write_script;

// The default-constructed second iterator marks end of stream, so the whole file is taken byte for
// byte; a file that cannot be opened reads as an empty string.
std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(EngineCandidates, FirstRegularFileInOrderWins) {
    testing::ScratchDir root;
    auto app = testing::make_app(root.path());
    auto &folders = app->fake_folders();
    folders.resource = root.path() / "app" / "res";
    folders.executable = root.path() / "app" / "exe";
    fs::path r = *folders.resource, d = *folders.executable, p = root.path() / "app";
    // Four places come from the resource folder, two from the executable's folder and three from
    // that folder's parent; the position in this list is the priority.
    const std::vector<fs::path> order = {
        r / "bin/glossa_cli",           r / "glossa_cli",           r / "resources/bin/glossa_cli",
        r / "resources/glossa_cli",     d / "glossa_cli",           d / "bin/glossa_cli",
        p / "Resources/bin/glossa_cli", p / "Resources/glossa_cli", p / "bin/glossa_cli"};
    EXPECT_EQ(gigaam::engine_candidates(*app), order);
    EXPECT_EQ(gigaam::find_engine_binary(*app).error(), "не найден бинарник распознавания GigaAM");

    // Filled from the back: each new file takes over; a folder of that name never counts.
    for (size_t i = order.size(); i-- > 0;) {
        fs::create_directories(order[i].parent_path());
        std::ofstream(order[i]) << "x";
        // A directory now occupies the next better place, so a lookup that tested mere existence
        // would return it instead of the file just written.
        if (i > 0) fs::create_directories(order[i - 1]);
        auto found = gigaam::find_engine_binary(*app);
        ASSERT_TRUE(found) << i;
        EXPECT_EQ(*found, order[i]);
        // The directory has to go, because the next round opens a regular file at this same path.
        if (i > 0) fs::remove(order[i - 1]);
    }
    // With the best place now a link to the file at the last one, the lookup must follow the link
    // and return the link's own path, not its target.
    fs::remove(order[0]);
    fs::create_symlink(order[8], order[0]);
    EXPECT_EQ(*gigaam::find_engine_binary(*app), order[0]);

    // Without a resource folder the first four entries drop out and the other five keep their
    // order.
    folders.resource.reset();
    EXPECT_EQ(gigaam::engine_candidates(*app),
              std::vector<fs::path>(order.begin() + 4, order.end()));
    // The root has no parent folder to search, so just the two places in the executable's own
    // folder remain.
    folders.executable = fs::path("/");
    EXPECT_EQ(gigaam::engine_candidates(*app),
              (std::vector<fs::path>{"/glossa_cli", "/bin/glossa_cli"}));
    folders.executable.reset();
    EXPECT_TRUE(gigaam::engine_candidates(*app).empty());
}

TEST(WavName, CallsInOneMillisecondGetTheirOwnName) {
    testing::ScratchDir root;
    auto app = testing::make_app(root.path());
    // The clock stands still, so both names carry the same process id and millisecond; what tells
    // them apart has to come after the last dash of the prefix.
    app->use_virtual_clock(1'700'000'000'123);
    std::string a = gigaam::temporary_wav_name(*app), b = gigaam::temporary_wav_name(*app);
    std::string prefix = "gigaam-" + std::to_string(::getpid()) + "-1700000000123-";
    EXPECT_EQ(a.rfind(prefix, 0), 0u) << a;
    EXPECT_EQ(b.rfind(prefix, 0), 0u) << b;
    EXPECT_NE(a, b);
    EXPECT_EQ(a.substr(a.size() - 4), ".wav");
}

// Declaration order matters here: the app is built on the scratch folder, and the model and engine
// paths are read from the app's folders.
class TranscribeTest : public ::testing::Test {
  protected:
    testing::ScratchDir root;
    std::shared_ptr<FakeApp> app = testing::make_app(root.path());
    fs::path model = app->fake_folders().data.value() / gigaam::kModelFileName;
    fs::path engine = app->fake_folders().resource.value() / "bin" / "glossa_cli";
    // 640 bytes is twice the 320-byte minimum, so this recording passes the length check.
    const std::string speech = encode_base64(std::string(640, '\x11'));

    // Takes any JSON value rather than a string, so that a test can also pass an argument of the
    // wrong type.
    std::shared_ptr<FakeResponder> transcribe(const Json &audio) {
        return testing::run_command(app, gigaam_transcribe_command, {{"audio", audio}});
    }
    std::vector<fs::path> wavs_left() {
        std::vector<fs::path> left;
        // An unset or not yet created cache folder counts as empty; iterating over a missing
        // directory would throw.
        if (auto cache = app->fake_folders().cache; cache && fs::exists(*cache)) {
            for (const auto &e : fs::directory_iterator(*cache)) left.push_back(e.path());
        }
        return left;
    }
    // The engine runs `script`; the call answers `result`, or fails with `error`.
    void expect_answer(const std::string &script, const std::string &result,
                       const std::string &error) {
        write_script(engine, script);
        auto r = transcribe(speech);
        // A failed call is compared as an empty string, so a case that expects an error must give
        // an empty result, and one that expects text an empty error.
        EXPECT_EQ(r->resolved() ? r->value().get<std::string>() : "", result) << script;
        EXPECT_EQ(r->error(), error) << script;
        EXPECT_TRUE(wavs_left().empty()) << script;
    }
};

TEST_F(TranscribeTest, ChecksComeInOrder) {
    // "#" is not valid base64, yet the model is reported first. As the model and then the engine
    // are supplied, the error moves on, which pins the order model, engine, audio.
    EXPECT_EQ(transcribe("#")->error(), "модель GigaAM ещё не скачана");
    testing::make_sparse(model, kModelSize - 1);
    EXPECT_EQ(transcribe("#")->error(), "модель GigaAM ещё не скачана");
    testing::make_sparse(model, kModelSize);
    EXPECT_EQ(transcribe("#")->error(), "не найден бинарник распознавания GigaAM");
    write_script(engine, "printf 'unused'");
    // Decoding is strict, and offsets count from zero. In "AB==" the two symbols hold 12 bits for
    // one byte, and B (value 1) sets one of the four spare bits, so symbol 66 at offset 1 is
    // refused. Five symbols leave one over, too few bits for a byte; six lack their "==". The
    // 319-byte recording is one byte below the minimum.
    struct Case {
        std::string audio, error;
    } cases[] = {
        {"AAAA\nAAA", "звук: Invalid symbol 10, offset 4."},
        {"AAAA AAA", "звук: Invalid symbol 32, offset 4."},
        {"ab-_", "звук: Invalid symbol 45, offset 2."},
        {"AAAAA", "звук: Invalid input length: 5"},
        {"AB==", "звук: Invalid last symbol 66, offset 1."},
        {"AAAAAA", "звук: Invalid padding"},
        {"", "слишком короткая запись"},
        {encode_base64(std::string(319, 'a')), "слишком короткая запись"},
    };
    for (const auto &c : cases) EXPECT_EQ(transcribe(c.audio)->error(), c.error) << c.audio;
    // The engine was in place during these cases, so an empty list shows that bad audio is refused
    // before a process is started.
    EXPECT_TRUE(app->fake_processes().spawned().empty());
    EXPECT_NE(transcribe(5)->error().find("audio"), std::string::npos);
    EXPECT_TRUE(wavs_left().empty());
}

// A stand-in engine shows exactly what it was given and how its output is read.
TEST_F(TranscribeTest, EngineGetsTheModelAndTheWavAndItsOutputIsRead) {
    // Ten bytes over the size still counts as downloaded, whereas one byte under does not.
    testing::make_sparse(model, kModelSize + 10);
    fs::path seen = root.path() / "seen.wav", args = root.path() / "args";
    // The script records its argument count and first argument, and copies the wav because the
    // original is gone once the call returns. Its last printf writes a Russian word as octal UTF-8
    // bytes with blanks around it, which the answer must lose.
    write_script(
        engine,
        "printf '%s\\n' \"$#\" \"$1\" > '" + args.string() + "'; cp \"$2\" '" + seen.string() +
            "'; printf '  \\320\\277\\321\\200\\320\\270\\320\\262\\320\\265\\321\\202 \\n'");
    // An odd byte count shows that the data goes into the file unchanged, with no padding byte
    // after it.
    std::string pcm(321, '\x7f');
    auto answer = transcribe(encode_base64(pcm));
    ASSERT_TRUE(answer->resolved()) << answer->error();
    EXPECT_EQ(answer->value(), "привет");
    auto header = gigaam::wav_header(321);
    EXPECT_EQ(read_file(seen), std::string(header.begin(), header.end()) + pcm);
    EXPECT_EQ(read_file(args), "2\n" + model.string() + "\n");
    EXPECT_TRUE(wavs_left().empty());

    // Exit status picks the stream: on 0 the trimmed standard output is the answer and the
    // diagnostics are ignored, otherwise the diagnostics become the error, even when empty. Death
    // by signal counts as failure. An invalid byte such as 0xFF turns into U+FFFD. Of an escape
    // sequence just the control byte goes, so "[1m" stays.
    struct Case {
        std::string script, result, error;
    } cases[] = {
        {"printf ' \\n\\t'; printf 'flush failed' >&2", "", "в записи нет речи"},
        {"printf 'model: bad magic\\n' >&2; exit 3", "", "GigaAM: model: bad magic"},
        {"printf 'ignored'; exit 1", "", "GigaAM: "},
        {"kill -9 $$", "", "GigaAM: "},
        {"printf 'a\\377b'",
         "a\xEF\xBF\xBD"
         "b",
         ""},
        {"printf 'word'; printf 'warning' >&2", "word", ""},
        // Control characters never reach the page; tab and line feed do.
        {"printf 'a\\000b\\033[1mc\\r\\n\\td\\177'", "ab[1mc\n\td", ""},
        {"printf '\\302\\205x\\302\\237y'", "xy", ""},
        {"printf '\\000\\000 \\007'", "", "в записи нет речи"},
        {"printf 'bad\\000 magic\\033\\n' >&2; exit 3", "", "GigaAM: bad magic"},
    };
    for (const auto &c : cases) expect_answer(c.script, c.result, c.error);
    // With no execute bit the start itself fails, after the wav was written, so this path needs
    // its own cleanup.
    fs::permissions(engine, fs::perms::owner_read);
    auto refused = transcribe(speech);
    EXPECT_EQ(refused->error(), "запуск распознавания: Permission denied (os error 13)");
    EXPECT_TRUE(wavs_left().empty());
}

TEST_F(TranscribeTest, UnwritableCacheFolderIsReported) {
    testing::make_sparse(model, kModelSize);
    write_script(engine, "printf 'x'");
    // A regular file as a path component makes creating the cache folder fail with error 20
    // whatever the user's rights, which removing write permission would not do for root.
    std::ofstream(root.path() / "blocker") << "a file where the folder should be";
    app->fake_folders().cache = root.path() / "blocker" / "cache";
    EXPECT_EQ(transcribe(speech)->error(), "временный wav: Not a directory (os error 20)");
}

// A stuck engine is ended at the time limit: its diagnostics so far are the answer and the
// recording is gone.
TEST_F(TranscribeTest, HungEngineIsKilledAtTheLimitAndItsWavDeleted) {
    struct Case {
        std::string script, error;
    } cases[] = {
        {"exec sleep 60", "GigaAM: "},
        {"printf 'loading\\n' >&2; sleep 60", "GigaAM: loading"},
        // Its outputs closed, the engine still hangs: the limit lasts until it has ended.
        {"printf 'loading\\n' >&2; exec sleep 60 >&- 2>&-", "GigaAM: loading"},
    };
    fs::path wav = root.path() / "stuck.wav";
    for (const auto &c : cases) {
        write_script(engine, c.script);
        ASSERT_TRUE(gigaam::write_wav_file(wav, std::string(640, '\0')));
        // The limit is an argument, so 300 ms stands against scripts that sleep for 60 s. A killed
        // engine is still a successful run here; the error appears when its output is turned into
        // an answer. The wav is deleted along the way, hence a new one for each case.
        auto run = gigaam::run_engine_blocking(*app, engine, model, wav, 300);
        ASSERT_TRUE(run) << run.error();
        EXPECT_EQ(gigaam::engine_answer(*run).error(), c.error) << c.script;
        EXPECT_FALSE(fs::exists(wav)) << c.script;
    }
    // A real recording of an hour gets more than that hour.
    EXPECT_GT(gigaam::engine_time_limit_ms(3600 * 32000), 3600 * 1000);
}

// An engine that floods its outputs costs only the kept heads; a text that did not fit is
// refused, never answered cut or taken for silence.
TEST_F(TranscribeTest, FloodingEngineCostsOnlyTheKeptHeads) {
    testing::make_sparse(model, kModelSize);
    const std::string too_long = "распознанный текст слишком длинный";
    const std::string limit = std::to_string(gigaam::kEngineTextLimit);
    // The limit counts bytes and this letter takes two, so the string matches the engine's output
    // exactly because the limit is even.
    std::string cyrillic;
    while (cyrillic.size() < gigaam::kEngineTextLimit) cyrillic += "я";
    // Diagnostics are cut to their kept length and still reported, while text is accepted up to
    // the limit exactly and refused one byte later. The case with 5000000 spaces matters because
    // its kept head trims to nothing and would otherwise pass for a recording without speech.
    struct Case {
        std::string script, result, error;
    } cases[] = {
        {"head -c 100000000 /dev/zero | tr '\\0' e >&2; exit 2", "",
         "GigaAM: " + std::string(gigaam::kEngineDiagnosticKept, 'e')},
        {"head -c 100000000 /dev/zero | tr '\\0' t", "", too_long},
        {"head -c 5000000 /dev/zero | tr '\\0' ' '; printf 'words'", "", too_long},
        {"head -c " + limit + " /dev/zero | tr '\\0' t", std::string(gigaam::kEngineTextLimit, 't'),
         ""},
        {"head -c " + limit + " /dev/zero | tr '\\0' t; printf t", "", too_long},
        // Two-byte letters up to the limit, then one more byte: the head ends inside a letter.
        {"yes я | tr -d '\\n' | head -c " + limit, cyrillic, ""},
        {"yes я | tr -d '\\n' | head -c $((" + limit + " + 1))", "", too_long},
    };
    for (const auto &c : cases) expect_answer(c.script, c.result, c.error);
}

TEST_F(TranscribeTest, FullDiskLeavesNoPartialWav) {
    // The recording below is 1 MiB against a 256 KiB disk, so writing starts and then runs out of
    // space. Only the cache moves there; the model and engine stay in the scratch folder.
    testing::SmallDisk disk(256 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    testing::make_sparse(model, kModelSize);
    write_script(engine, "printf 'unused'");
    app->fake_folders().cache = disk.path() / "cache";
    EXPECT_EQ(transcribe(encode_base64(std::string(1 << 20, 'a')))->error(),
              "No space left on device (os error 28)");
    EXPECT_TRUE(wavs_left().empty());
    EXPECT_TRUE(app->fake_processes().spawned().empty());
}

// The real engine on a generated model padded to the complete size.
class RealEngineTest : public TranscribeTest {
  protected:
    // The base fixture's members are ready by now, so the link lands exactly where the command
    // looks for its engine.
    RealEngineTest() {
        fs::create_directories(engine.parent_path());
        fs::create_symlink(GLOSSA_CLI, engine);
    }
    void write_model() {
        ASSERT_TRUE(testing_model::e2e_writer().write(model.string()));
        // The generated model must be smaller than the complete size: resizing then only appends
        // zero bytes, whereas a larger file would be cut.
        ASSERT_LT(fs::file_size(model), kModelSize);
        fs::resize_file(model, kModelSize);
    }
    // What glossa_cli prints for this recording when run by hand.
    ProcessOutput run_directly(const std::string &pcm) {
        auto wav = root.path() / "direct.wav";
        EXPECT_TRUE(gigaam::write_wav_file(wav, pcm));
        // Spawning outside the app gives a reference result that owes nothing to the command's own
        // handling of output.
        posix::PosixProcesses processes;
        auto child = processes.spawn({GLOSSA_CLI,
                                      {model.string(), wav.string()},
                                      Stdio::null(),
                                      Stdio::pipe(),
                                      Stdio::pipe()});
        EXPECT_TRUE(child);
        auto output = (*child)->wait_with_output();
        EXPECT_TRUE(output);
        return *output;
    }
    static std::string speech_pcm() {
        auto samples = testing_model::to_i16(testing_model::speech_like(48000));
        // The sample count is doubled because the recording is passed on as raw bytes, two per
        // sample.
        return std::string(reinterpret_cast<const char *>(samples.data()), samples.size() * 2);
    }
};

TEST_F(RealEngineTest, RecognisedTextIsReturnedTrimmed) {
    write_model();
    std::string pcm = speech_pcm();
    auto direct = run_directly(pcm);
    ASSERT_EQ(direct.status.code, 0) << direct.err;
    std::string text(utf8::trim(direct.out));
    // Empty text would make the command answer with its no-speech error, and the comparison below
    // would prove nothing.
    ASSERT_FALSE(text.empty());
    auto answer = transcribe(encode_base64(pcm));
    ASSERT_TRUE(answer->resolved()) << answer->error();
    EXPECT_EQ(answer->value(), text);
    EXPECT_TRUE(wavs_left().empty());

    // The shortest recording taken is 10 ms.
    auto shortest = transcribe(encode_base64(pcm.substr(0, 320)));
    // So little sound may or may not yield text; what is ruled out is any other error, such as the
    // one for a recording that is too short.
    EXPECT_TRUE(shortest->resolved() || shortest->error() == "в записи нет речи")
        << shortest->error();
}

TEST_F(RealEngineTest, EngineDiagnosticIsPassedOn) {
    testing::make_sparse(model, kModelSize);  // complete in size, but no model inside
    std::string pcm = speech_pcm();
    auto direct = run_directly(pcm);
    ASSERT_NE(direct.status.code, 0);
    // Makes sure the engine failed on the model and not, say, on the wav, before its message is
    // used as the expected error.
    ASSERT_EQ(direct.err.rfind("model: ", 0), 0u) << direct.err;
    EXPECT_EQ(transcribe(encode_base64(pcm))->error(),
              "GigaAM: " + std::string(utf8::trim(direct.err)));
    EXPECT_TRUE(wavs_left().empty());
}

}  // namespace
}  // namespace dictella
