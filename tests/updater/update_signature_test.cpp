/*
 * Checks update packages against minisign signatures under the public key held in a JSON updater
 * configuration, and pins both what is accepted and which error a refusal gives. Small helpers
 * split a good .minisig text into lines, alter one part and join it again, so that many refused
 * cases differ from an accepted one in a single place. Packages reach the checker as a path, a
 * descriptor, bytes in memory, a stream of pieces or a file that is still growing. The error
 * constants separate a bad configuration or key, an unparsable signature, and a well-formed
 * signature that does not match.
 */
#include <gtest/gtest.h>

#include <sodium.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "updater/updater_test_support.h"
#include "updater_build.h"
#include "updater_download/update_signature.h"

namespace {
using namespace halvoran::updater_download;
using namespace halvoran::updater_test;
namespace fs = std::filesystem;

// Newlines are dropped and an ending newline adds no empty last element: "a\nb\n" gives {"a",
// "b"}. For a minisign signature, index 0 is the untrusted comment, 1 the signature line, 2 the
// trusted comment and 3 the global signature.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Puts a newline after every part, the last included, so text that ends in a newline survives a
// trip through lines() and back unchanged.
std::string as_lines(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += part + "\n";
    return out;
}

// The .minisig text with its signature line's algorithm tag replaced.
std::string with_algorithm(const std::string& minisig, const char tag[2]) {
    // The tag is the first two bytes of the decoded signature line. Only those are overwritten, so
    // the key id and the signature bytes stay as they were signed and the line keeps its length.
    auto parts = lines(minisig);
    auto raw = *decode_strict_base64(parts[1]);
    raw[0] = tag[0];
    raw[1] = tag[1];
    parts[1] = base64(raw);
    return as_lines(parts);
}

// Reduces a descriptor's facts to the identity alone, for comparison with the identity found at a
// path. It is empty when the facts cannot be read.
std::optional<halvoran::core::FileIdentity> core_identity(
    const halvoran::core::FileDescriptor& file) {
    auto facts = halvoran::core::file_facts(file);
    if (!facts) return std::nullopt;
    return facts->identity;
}

// Takes the plain .minisig text and wraps it in base64, the form the checker expects. The
// signature line is therefore base64 inside base64. Tests that need a broken outer layer call the
// checker directly instead.
std::expected<void, std::string> verify_text(const std::string& config, const std::string& package,
                                             const std::string& minisig_text) {
    return verify_update_signature_bytes(
        config, {reinterpret_cast<const uint8_t*>(package.data()), package.size()},
        base64(minisig_text));
}

TEST(StrictBase64, RefusesWhatTheStandardFormDoesNot) {
    EXPECT_EQ(decode_strict_base64("aGk="), "hi");
    // Empty input is a success that holds an empty string, not a failure.
    EXPECT_EQ(decode_strict_base64(""), "");
    EXPECT_FALSE(decode_strict_base64("aGk"));     // padding missing
    // In "aGk=" the last letter is 36, binary 100100, and its two unused low bits are zero. Here
    // 'l' is 37, binary 100101, so a lenient decoder would read two different texts as the same
    // "hi".
    EXPECT_FALSE(decode_strict_base64("aGl="));    // trailing bits not zero
    EXPECT_FALSE(decode_strict_base64("aG\nk="));  // a line break
    EXPECT_FALSE(decode_strict_base64("aGk=aGk="));
    EXPECT_FALSE(decode_strict_base64("aG-k"));  // the URL alphabet
    // A single letter carries six bits, too few for one byte.
    EXPECT_FALSE(decode_strict_base64("a==="));
    EXPECT_FALSE(decode_strict_base64("a=Gk"));
    // libsodium's decoder takes some bytes above 0x7f for letters.
    EXPECT_FALSE(decode_strict_base64("untrustxx\xff\xff\xff\xff\xff\xff\xff"));
    // Four characters long, like the sixteen of the case above, so the length alone gives no
    // ground for refusal and the high bytes themselves must be caught.
    EXPECT_FALSE(decode_strict_base64("aGk\xc3"));
}

TEST(UpdateSignature, MinisignFixturesVerifyFromFileDescriptorAndMemory) {
    const auto config = dev_config();
    // Each package is paired with both signature forms. The empty package covers the edge where no
    // bytes at all reach the hash.
    for (const auto& [package, sig] : {std::pair{"package.bin", "package.bin.minisig"},
                                       std::pair{"package.bin", "package.bin.legacy.minisig"},
                                       std::pair{"empty.bin", "empty.bin.minisig"},
                                       std::pair{"empty.bin", "empty.bin.legacy.minisig"}}) {
        SCOPED_TRACE(sig);
        EXPECT_TRUE(verify_update_signature_file(config, fixture(package), feed_signature(sig)));
#ifndef _WIN32
        const int fd = ::open(fixture(package).c_str(), O_RDONLY);
        EXPECT_TRUE(verify_update_signature_fd(config, fd, feed_signature(sig)));
        ::close(fd);
#endif
        const auto bytes = read_file(fixture(package));
        EXPECT_TRUE(verify_text(config, bytes, read_file(fixture(sig))));
    }
}

TEST(UpdateSignature, TheCompiledInKeyIsTheDevelopmentFixtureKey) {
    // Uses the configuration built into the updater rather than dev_config(), so a build that
    // embeds a different key fails here while the other tests still pass.
    EXPECT_TRUE(verify_update_signature_file(halvoran::updater::UPDATER_CONFIG_JSON,
                                             fixture("package.bin"),
                                             feed_signature("package.bin.minisig")));
}

TEST(UpdateSignature, AcceptedAndRejectedCases) {
    const auto config = dev_config();
    const auto package = read_file(fixture("package.bin"));
    const auto prehashed = read_file(fixture("package.bin.minisig"));
    const auto legacy = read_file(fixture("package.bin.legacy.minisig"));
    const auto dev_pub = read_file(fixture("dev-updater.pub"));
    const auto second_pub = read_file(fixture("second.pub"));

    auto changed = package;
    // Flips one bit and keeps the length, so only the content differs. The fixture must be longer
    // than 100 bytes.
    changed[100] ^= 0x01;
    auto longer = package + "x";

    // A key whose id is the development key's while its key bytes are the second key's.
    auto second_key_line = *decode_strict_base64(lines(second_pub)[1]);
    const auto dev_key_line = *decode_strict_base64(lines(dev_pub)[1]);
    // The decoded key line is a two-byte tag, an eight-byte key id, then the key. Copying bytes 2
    // to 9 makes the ids match, so a comparison of ids cannot refuse this key and the signature
    // check itself has to.
    second_key_line.replace(2, 8, dev_key_line.substr(2, 8));
    const auto impostor_config =
        config_with_key_text(lines(dev_pub)[0] + "\n" + base64(second_key_line) + "\n");

    auto edited_comment = lines(prehashed);
    edited_comment[2] = "trusted comment: halvoran test package, edited";
    auto borrowed_global = lines(prehashed);
    // The borrowed line is well formed and comes from a signature that verifies under the same
    // key, but it was made over other signature bytes, so it must not vouch for this one.
    borrowed_global[3] = lines(read_file(fixture("empty.bin.minisig")))[3];

    struct Case {
        const char* name;
        std::string config;
        std::string package;
        std::string minisig;
        bool accepted;
    };
    // The global signature covers the signature bytes and the trusted comment. The CRLF case
    // therefore also shows that the carriage return is not counted as part of that comment. The
    // tag lies outside that coverage, so the two retagged cases must fail on the package
    // signature: the legacy form signs the file itself, the prehashed form its BLAKE2b hash.
    const std::vector<Case> cases = {
        {"prehashed", config, package, prehashed, true},
        {"legacy", config, package, legacy, true},
        {"CRLF line ends", config, package,
         [&] {
             std::string crlf;
             for (const auto& l : lines(prehashed)) crlf += l + "\r\n";
             return crlf;
         }(),
         true},
        {"prehashed, one byte changed", config, changed, prehashed, false},
        {"legacy, one byte changed", config, changed, legacy, false},
        {"one byte more", config, longer, prehashed, false},
        {"signed by another key", config, package, read_file(fixture("package.bin.second.minisig")),
         false},
        {"another key under the same key id", impostor_config, package, prehashed, false},
        {"edited trusted comment", config, package, as_lines(edited_comment), false},
        {"another signature's global signature", config, package, as_lines(borrowed_global), false},
        {"prehashed signature tagged legacy", config, package, with_algorithm(prehashed, "Ed"),
         false},
        {"legacy signature tagged prehashed", config, package, with_algorithm(legacy, "ED"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = verify_text(c.config, c.package, c.minisig);
        if (c.accepted) {
            // The message is evaluated only when the expectation fails, so error() is not called
            // on a result that holds a value.
            EXPECT_TRUE(result) << result.error();
        } else {
            // ASSERT rather than EXPECT, because reading error() from a successful result is
            // undefined. A failure here also ends the test before the remaining cases run.
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), SIGNATURE_REJECTED);
        }
    }
}

TEST(UpdateSignature, MalformedSignatureTexts) {
    const auto config = dev_config();
    const auto package = read_file(fixture("package.bin"));
    const auto good = lines(read_file(fixture("package.bin.minisig")));
    // Swaps one line of a copy of the good text and encodes the whole again. The outer base64
    // stays valid, so a refusal comes from the swapped line.
    auto with_line = [&](size_t index, std::string replacement) {
        auto parts = good;
        parts[index] = std::move(replacement);
        return base64(as_lines(parts));
    };
    // The decoded line has 74 bytes: two of tag, eight of key id and 64 of signature. The "too
    // short" case keeps 73 of them.
    const auto sig_bytes = *decode_strict_base64(good[1]);
    // The package is the right one throughout, so the text alone decides. In the trailing bits
    // case, 74 bytes encode to 100 characters ending in one '='; '5' is 57, binary 111001, whose
    // unused low bits are 01, so the length is right but the form is not strict.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not base64", "this is not base64!"},
        {"base64 without padding",
         [&] {
             // The length of the .minisig text must not be a multiple of three, or there would be
             // no padding to strip.
             auto text = base64(as_lines(good));
             while (text.back() == '=') text.pop_back();
             return text;
         }()},
        {"base64 broken into lines",
         [&] {
             auto text = base64(as_lines(good));
             text.insert(76, "\n");
             return text;
         }()},
        {"base64 of something else", base64("hello, world\n")},
        {"not UTF-8", base64(as_lines(good) + "\xff\xfe")},
        {"a line short", base64(good[0] + "\n" + good[1] + "\n" + good[2] + "\n")},
        {"a line more", base64(as_lines(good) + "untrusted comment: more\n")},
        {"no untrusted comment prefix",
         with_line(0, "comment: signature from minisign secret key")},
        {"no trusted comment prefix", with_line(2, "comment: halvoran test package")},
        {"signature line too short", with_line(1, base64(sig_bytes.substr(0, 73)))},
        {"signature line with trailing bits",
         with_line(1, good[1].substr(0, good[1].size() - 2) + "5=")},
        {"unknown algorithm", with_line(1, base64("Xx" + sig_bytes.substr(2)))},
        {"global signature too short", with_line(3, base64(std::string(63, 'g')))},
        {"global signature not base64", with_line(3, "*")},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        const auto result = verify_update_signature_bytes(
            config, {reinterpret_cast<const uint8_t*>(package.data()), package.size()}, text);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), SIGNATURE_MALFORMED);
    }
}

TEST(UpdateSignature, ConfigurationAndKeyErrorsComeFirst) {
    const auto signature = feed_signature("package.bin.minisig");
    const auto dev_pub = read_file(fixture("dev-updater.pub"));
    auto prehashed_tag_key = *decode_strict_base64(lines(dev_pub)[1]);
    // Turns the key's tag "Ed" into "ED". The prehashed tag is valid on a signature but not on a
    // key.
    prehashed_tag_key[1] = 'D';
    // A wrong JSON type anywhere on the way to the key, or a key that is not a string, counts as
    // missing. A string that does not hold a proper key text counts as invalid.
    const std::vector<std::tuple<const char*, std::string, std::string_view>> cases = {
        {"not JSON", "{plugins", CONFIG_INVALID},
        {"no plugins", "{}", PUBKEY_MISSING},
        {"no pubkey", R"({"plugins":{"updater":{"endpoints":[]}}})", PUBKEY_MISSING},
        {"updater not an object", R"({"plugins":{"updater":3}})", PUBKEY_MISSING},
        {"pubkey a number", config_with_pubkey_json("42"), PUBKEY_MISSING},
        {"pubkey null", config_with_pubkey_json("null"), PUBKEY_MISSING},
        {"pubkey not base64", config_with_pubkey_json("\"RWQ not base64\""), PUBKEY_INVALID},
        {"pubkey of a signature text",
         config_with_key_text(read_file(fixture("package.bin.minisig"))), PUBKEY_INVALID},
        {"pubkey line alone", config_with_key_text(lines(dev_pub)[1] + "\n"), PUBKEY_INVALID},
        {"pubkey tagged prehashed",
         config_with_key_text(lines(dev_pub)[0] + "\n" + base64(prehashed_tag_key) + "\n"),
         PUBKEY_INVALID},
        // The key is read before the signature: a broken key reads the same for every package.
        {"broken key, broken signature", config_with_pubkey_json("\"x\""), PUBKEY_INVALID},
    };
    for (const auto& [name, config, expected] : cases) {
        SCOPED_TRACE(name);
        // The case name chooses the signature: names starting with "broken" get the unparsable
        // "%%", the others a good one. Keep that prefix when renaming the last case, or it no
        // longer tests the order of the errors.
        const auto result = verify_update_signature_file(
            config, fixture("package.bin"),
            std::string_view(name).starts_with("broken") ? "%%" : signature);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), expected);
    }
    // Configuration, key and signature are all good here. A package that cannot be opened has no
    // error of its own and reads as rejected.
    const auto unreadable =
        verify_update_signature_file(dev_config(), fixture("no-such-package"), signature);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), SIGNATURE_REJECTED);
}

// The legacy form is checked in pieces with the group operations, not with libsodium's one-shot
// verification; both must agree on every signature, good or damaged.
TEST(UpdateSignature, StreamedLegacyCheckAgreesWithOneShotVerification) {
    // libsodium must be initialised before keys are made. It returns 0 the first time and 1 if it
    // was already initialised, so both count as success.
    ASSERT_GE(sodium_init(), 0);
    uint8_t pk[32], sk[64];
    crypto_sign_keypair(pk, sk);
    MinisignPublicKey key;
    std::copy(pk, pk + 32, key.key.begin());
    for (int round = 0; round < 300; ++round) {
        // Lengths run from 0 to 2999, so an empty message is possible.
        std::vector<uint8_t> message(randombytes_uniform(3000));
        // An empty message has no buffer to fill (its data() may be null).
        if (!message.empty()) randombytes_buf(message.data(), message.size());
        MinisignSignature signature;
        signature.form = SignatureForm::legacy;
        signature.trusted_comment = "t";
        crypto_sign_detached(signature.signature.data(), nullptr, message.data(), message.size(),
                             sk);
        std::vector<uint8_t> global(signature.signature.begin(), signature.signature.end());
        // This byte must equal trusted_comment above, since the global signature is made over the
        // signature followed by the comment. If they differed, the streamed check would refuse
        // undamaged rounds too.
        global.push_back('t');
        // Damage something in two rounds out of three: the message, R or S.
        switch (round % 3) {
            case 1:
                // An empty message has nothing to damage, so its signature stays good. That is why
                // the round compares two verdicts instead of expecting a failure.
                if (!message.empty()) message[randombytes_uniform(message.size())] ^= 0x20;
                break;
            case 2:
                signature.signature[randombytes_uniform(64)] ^=
                    static_cast<uint8_t>(1u << randombytes_uniform(8));
                break;
        }
        crypto_sign_detached(signature.global_signature.data(), nullptr, global.data(),
                             global.size(), sk);
        const bool one_shot = crypto_sign_verify_detached(signature.signature.data(),
                                                          message.data(), message.size(), pk) == 0;
        // Feeds the message seven bytes at a time, with a shorter last piece: 16 bytes go in as 7,
        // 7 and 2. Such pieces straddle the 128-byte blocks of SHA-512, so state carried between
        // calls is exercised. For an empty message consume is not called at all.
        const bool streamed = verify_minisign(key, signature, [&](const auto& consume) {
            for (size_t at = 0; at < message.size(); at += 7) {
                consume(std::span<const uint8_t>(message).subspan(
                    at, std::min<size_t>(7, message.size() - at)));
            }
            return true;
        });
        ASSERT_EQ(streamed, one_shot) << "round " << round;
    }
}

// The check that follows the download: the file is written in pieces, each reported as the
// download reports it. It answers only for the very file it read whole; a file that shrank
// (a download that started again), was replaced or never appeared is left to a whole check.
TEST(GrowingFileCheck, AnswersForTheFileItFollowedOrLeavesItToAWholeCheck) {
    ScratchDir scratch;
    const auto config = dev_config();
    const auto package = read_file(fixture("package.bin"));
    auto changed = package;
    // The damage sits in the last byte, so it arrives with the final piece and a check that
    // stopped early would miss it.
    changed[changed.size() - 1] ^= 0x01;
    const auto path = scratch.path() / "desktop.part";
    // Appends `bytes` in three pieces, reporting each.
    const auto grow = [&](GrowingFileCheck& check, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        for (size_t at = 0; at < bytes.size();) {
            // A third rounded up, or the remainder if that is less: 10 bytes go out as 4, 4 and 2.
            const size_t n = std::min(bytes.size() - at, bytes.size() / 3 + 1);
            out.write(bytes.data() + at, static_cast<std::streamsize>(n));
            // Without the flush, file_size() could miss bytes still in the stream's buffer. What
            // is reported is the total size so far, not the length of the piece.
            out.flush();
            at += n;
            check.written(static_cast<uint64_t>(fs::file_size(path)));
        }
    };
    // Here none means that finish() gives no answer, which is different from rejected: the file is
    // not judged bad, it still needs a whole check.
    enum class Answer { verified, rejected, none };
    struct Case {
        const char* name;
        const char* minisig;
        std::function<void(GrowingFileCheck&)> download;
        Answer answer;
    };
    const Case cases[] = {
        {"written in pieces", "package.bin.minisig", [&](auto& c) { grow(c, package); },
         Answer::verified},
        {"legacy signature", "package.bin.legacy.minisig", [&](auto& c) { grow(c, package); },
         Answer::verified},
        {"one byte changed", "package.bin.minisig", [&](auto& c) { grow(c, changed); },
         Answer::rejected},
        {"resumed after half", "package.bin.minisig",
         [&](auto& c) {
             grow(c, package.substr(0, package.size() / 2));
             // Repeats the size already reported. A report without growth must not be taken for a
             // restart, so the check still ends in an answer.
             c.written(package.size() / 2);  // the next attempt starts where the file ends
             grow(c, package.substr(package.size() / 2));
         },
         Answer::verified},
        {"started again from byte 0", "package.bin.minisig",
         [&](auto& c) {
             grow(c, changed.substr(0, changed.size() / 2));
             // The file shrinks to nothing and then grows into the good package. The answer is
             // still none, because what was read before the cut cannot be carried over.
             fs::resize_file(path, 0);
             c.written(0);
             grow(c, package);
         },
         Answer::none},
#ifndef _WIN32
        // Windows renames nothing over a file that is open, as the check's file is.
        {"replaced after the download", "package.bin.minisig",
         [&](auto& c) {
             grow(c, package);
             // The replacement has the same bytes, so only the identity of the file can tell it
             // from the one that was followed.
             const auto other = scratch.path() / "other.part";
             write_file(other, package);
             fs::rename(other, path);
         },
         Answer::none},
#endif
        {"never written", "package.bin.minisig", [](auto&) {}, Answer::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one path and grow() appends, so a file left by the previous case would
        // be extended instead of started afresh.
        fs::remove(path);
        GrowingFileCheck check(config, feed_signature(c.minisig), path);
        c.download(check);
        auto checked = check.finish();
        // Two layers are tested in turn: first whether finish() answered at all, then whether that
        // answer is a verified or a rejected signature.
        if (c.answer == Answer::none) {
            EXPECT_FALSE(checked);
            continue;
        }
        ASSERT_TRUE(checked);
        EXPECT_EQ(checked->verified.has_value(), c.answer == Answer::verified);
        if (c.answer == Answer::rejected) {
            EXPECT_EQ(checked->verified.error(), SIGNATURE_REJECTED);
        }
        // The descriptor is the file at the path.
        EXPECT_EQ(core_identity(checked->file), halvoran::core::identity_at(path));
    }
}

}  // namespace
