// The maker's release tool (tools/make_release.cpp) as the maker runs it: what it signs, and
// what it refuses to write: a version that is no version, a build that is not its platform's
// program, a manifest the trusted keys would not accept.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_text.h"
#include "processes.h"
#include "sha256.h"
#include "temp_dir.h"
#include "update_manifest.h"

namespace corvell {
namespace {

namespace fs = std::filesystem;

// Builds a folder of sample programs and two signing keys, then runs the release tool once for
// each row of a table and judges it from outside: by exit status, printed text and the manifest
// file. A row with an empty refusal must leave a manifest that the program's own reader accepts
// with key A and rejects with key B. Any other row must fail with the given words and leave no
// manifest. The fixture's constructor makes the files and keys first, since the rows refer to them
// by name.
const std::string kTool = CORVELL_RELEASE_TOOL;
const std::string kBaseUrl = "https://updates.example/mediaplayer/";

// The first bytes of a Windows program: the DOS header pointing at a PE header for `machine`.
std::string pe_program(unsigned machine) {
    // 0x200 zero bytes leave room for both headers, so the fields below are written in place and
    // the rest stay zero.
    std::string bytes(0x200, '\0');
    bytes.replace(0, 2, "MZ");
    // The PE header's offset is a little-endian number at 0x3C; its other bytes stay zero, so it
    // reads 0x80.
    bytes[0x3C] = '\x80';
    // The length 4 is needed: built from the bare literal, the string would end at the first zero
    // byte and lose the signature's last two.
    bytes.replace(0x80, 4, std::string("PE\0\0", 4));
    // Low byte first: 0x8664 is stored as 64 86, and 0x14C as 4C 01.
    bytes[0x84] = static_cast<char>(machine & 0xFF);
    bytes[0x85] = static_cast<char>(machine >> 8);
    return bytes + "the rest of the program";
}

class MakeReleaseTest : public ::testing::Test {
protected:
    MakeReleaseTest() {
        // The tool doubles as the sample program, so it must be readable: read_file answers an
        // empty string on failure, and the edit at offset 18 needs at least 19 bytes.
        const std::string elf = test::read_file(kTool);  // a Linux x86-64 program at hand
        dir.write("elf", elf);
        std::string arm = elf;
        // Offset 18 is the low byte of the ELF machine field. The high byte is zero for x86-64
        // too, so this one change gives 183.
        arm[18] = static_cast<char>(183);  // EM_AARCH64
        dir.write("elf_arm", arm);
        // 16 bytes keep just the identification part, so the file starts as ELF but ends before
        // the machine field.
        dir.write("elf_cut", elf.substr(0, 16));
        dir.write("script", "#!/bin/sh\necho a program\n");
        dir.write("Corvell_MediaPlayer.exe", pe_program(0x8664));
        dir.write("pe_i386", pe_program(0x14C));
        // 0x82 bytes end two into the signature at 0x80: the DOS header points at a PE header that
        // isn't all there.
        dir.write("pe_cut", pe_program(0x8664).substr(0, 0x82));
        // Nothing ever writes to this pipe. A tool that opened it in the ordinary way to read
        // would block, and test::run waits without a limit.
        mkfifo((dir.path() / "pipe").c_str(), 0600);
        fs::create_directories(dir.path() / "folder");
        key_a = make_key("a.pem");
        key_b = make_key("b.pem");
    }

    // A new Ed25519 key pair: its private half's file and the public half in base64.
    std::pair<fs::path, std::string> make_key(const std::string& name) {
        const fs::path pem = dir.path() / name;
        EXPECT_EQ(
            test::run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", pem.string()}).status,
            0);
        // run joins standard output and error, so anything else printed here would end up in the
        // key text.
        const auto printed = test::run({kTool, "--public-key", pem.string()});
        EXPECT_EQ(printed.status, 0) << printed.output;
        return {pem, std::string(trim(printed.output))};
    }

    // The tool's run signing with key A; `builds` name files of the test's folder.
    test::Finished make_release(const std::string& version, const std::vector<std::string>& trust,
                                const std::vector<std::string>& builds) {
        std::vector<std::string> args = {
            kTool,   "--version",          version, "--base-url", kBaseUrl,
            "--key", key_a.first.string(), "--out", out.string()};
        // Each entry becomes its own --trust; an empty list leaves the option out altogether.
        for (const auto& keys : trust) {
            args.insert(args.end(), {"--trust", keys});
        }
        for (const auto& build : builds) {
            // Only the part after '=' is placed in the folder: "linux=elf" is cut at 5 into
            // "linux=" and the path of "elf".
            const auto eq = build.find('=');
            args.push_back(build.substr(0, eq + 1) + (dir.path() / build.substr(eq + 1)).string());
        }
        // No shell comes between, so line feeds, ESC and spaces in a version reach the tool
        // unchanged, inside one argument.
        return test::run(args);
    }

    test::TempDir dir;
    // Must stay declared after dir, whose path its initializer uses.
    fs::path out = dir.path() / "version.json";
    std::pair<fs::path, std::string> key_a;
    std::pair<fs::path, std::string> key_b;
};

TEST_F(MakeReleaseTest, WritesOnlyWhatTheTrustedProgramWouldInstall) {
    const std::string& a = key_a.second;
    const std::string& b = key_b.second;
    struct Case {
        const char* what;
        std::string version;
        std::vector<std::string> trust;
        std::vector<std::string> builds;
        std::string refusal;  // empty: written
    };
    const std::vector<std::string> linux = {"linux=elf"};
    // A 32-byte public key takes 44 base64 characters, the last a '=', so substr(0, 43) drops just
    // that one.
    const std::vector<Case> cases = {
        {"a version", "1.0.2", {a}, linux, ""},
        {"a suffix", "1.0.2rc1", {a}, linux, ""},
        {"a suffix after '-'", "1.0.2-beta2", {a}, linux, ""},
        {"both platforms", "1.0.2", {a}, {"linux=elf", "windows=Corvell_MediaPlayer.exe"}, ""},
        {"a line injected", "1.0.2\nsha256: " + std::string(64, '0'), {a}, linux, "is no version"},
        {"a line feed at the end", "1.0.2\n", {a}, linux, "is no version"},
        {"ESC", "1.0.2\x1B[8m", {a}, linux, "is no version"},
        {"a space", "1.0 2", {a}, linux, "is no version"},
        {"a space before", " 1.0.2", {a}, linux, "is no version"},
        {"empty", "", {a}, linux, "missing arguments"},
        {"two dots", "1..2", {a}, linux, "is no version"},
        {"a dot at the end", "1.0.", {a}, linux, "is no version"},
        {"a 'v'", "v1.0.2", {a}, linux, "is no version"},
        {"a '-' and no suffix", "1.0.2-", {a}, linux, "is no version"},
        {"a number after the suffix", "1.0.2rc1.5", {a}, linux, "is no version"},
        {"macos", "1.0.2", {a}, {"macos=elf"}, "unknown platform 'macos'"},
        {"linux twice", "1.0.2", {a}, {"linux=elf", "linux=elf"}, "linux= is given twice"},
        {"a shell script as linux", "1.0.2", {a}, {"linux=script"}, "not a Linux"},
        {"the Linux program as windows", "1.0.2", {a}, {"windows=elf"}, "not a Windows"},
        {"the Windows program as linux",
         "1.0.2",
         {a},
         {"linux=Corvell_MediaPlayer.exe"},
         "not a Linux"},
        {"an ARM Linux program", "1.0.2", {a}, {"linux=elf_arm"}, "machine 183"},
        {"a Linux program cut short", "1.0.2", {a}, {"linux=elf_cut"}, "within its ELF header"},
        {"a 32-bit Windows program", "1.0.2", {a}, {"windows=pe_i386"}, "machine 0x14c"},
        {"a Windows program cut short", "1.0.2", {a}, {"windows=pe_cut"}, "PE header is not"},
        {"a pipe", "1.0.2", {a}, {"linux=pipe"}, "not a regular file"},
        {"a folder", "1.0.2", {a}, {"linux=folder"}, "not a regular file"},
        {"no file", "1.0.2", {a}, {"linux=nothing"}, "cannot open"},
        {"no --trust", "1.0.2", {}, linux, "--trust is needed"},
        {"trusting another key", "1.0.2", {b}, linux, "not signed by the maker"},
        {"trusting both, as CORVELL_UPDATE_KEYS", "1.0.2", {b + ";" + a}, linux, ""},
        {"trusting both, one --trust each", "1.0.2", {b, a}, linux, ""},
        {"trusting a key cut short", "1.0.2", {a.substr(0, 43)}, linux, "is not a public key"},
        {"trusting an empty key", "1.0.2", {a + ";"}, linux, "empty key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A manifest left by an earlier row would make a refusal look like a write, or a run that
        // wrote nothing look like a success.
        fs::remove(out);
        const auto made = make_release(c.version, c.trust, c.builds);
        if (!c.refusal.empty()) {
            EXPECT_NE(made.status, 0);
            // The status is also nonzero when a signal ended the tool or it could not start; the
            // expected words show that it refused, and for the right reason.
            EXPECT_NE(made.output.find(c.refusal), std::string::npos) << made.output;
            EXPECT_FALSE(fs::exists(out));
            continue;
        }
        EXPECT_EQ(made.status, 0) << made.output;
        if (made.status != 0) {
            continue;
        }
        // Signed with key A: a program trusting A installs it, one trusting B alone refuses it.
        const std::string manifest = test::read_file(out);
        const auto offer =
            read_manifest(manifest, kBaseUrl + "version.json", "linux", "1.0.1", decode_keys(a));
        ASSERT_TRUE(offer);
        EXPECT_EQ(offer->version, c.version);
        // Every row that is written gives "elf" as its linux build, so this also shows that the
        // row with both platforms did not mix up their hashes.
        EXPECT_EQ(offer->sha256, file_sha256(dir.path() / "elf"));
        // Holds for the rows trusting both keys as well: --trust lists who may have signed, while
        // the signature is still made with key A alone.
        EXPECT_THROW(
            read_manifest(manifest, kBaseUrl + "version.json", "linux", "1.0.1", decode_keys(b)),
            UpdateError);
    }
}

}  // namespace
}  // namespace corvell
