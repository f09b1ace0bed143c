/*
 * Checks an update package against a minisign signature and the public key in the updater
 * configuration. verify_update_signature parses both and then pulls the package through a
 * PackageReader, a function that hands on the bytes piece by piece, so hashing needs no copy of
 * the whole. The other entry points differ in the reader they supply: a read-ahead thread for
 * files, slices for bytes in memory, or GrowingFileCheck, which follows a file while it is
 * downloaded. That class takes growing lengths through written() and then one finish(), and shares
 * its State with a single checking thread.
 */
#include "updater_download/update_signature.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <sodium.h>
#include <nlohmann/json.hpp>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "core/log_scrub.h"
#include "core/regular_file.h"

namespace halvoran::updater_download {
namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
// The first two bytes of a decoded key or signature. "Ed" marks a signature over the package
// itself and "ED" one over its BLAKE2b hash; a key must carry "Ed" in both cases.
constexpr uint8_t ALG_LEGACY[2] = {'E', 'd'};
constexpr uint8_t ALG_PREHASHED[2] = {'E', 'D'};
// Reads of the package go through one buffer of this size, whatever its length.
constexpr size_t READ_CHUNK_BYTES = 256 * 1024; /* 256 KiB */

bool sodium_ready() {
    // sodium_init returns 1 when the library was already started, which is as good as 0. The
    // static runs it once, even when several threads arrive together.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Splits at line feeds, a carriage return before one dropped. Lines after the expected ones
// must be empty (the final line feed leaves one).
std::optional<std::vector<std::string_view>> lines_of(std::string_view text, size_t expected) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    // The comparison is <= so that a final line feed yields one more, empty line: two lines that
    // both end in a line feed give three entries.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    if (lines.size() < expected) return std::nullopt;
    for (size_t i = expected; i < lines.size(); ++i) {
        if (!lines[i].empty()) return std::nullopt;
    }
    lines.resize(expected);
    return lines;
}

// S < L, the order of the Ed25519 group: a signature with a larger S is refused, as libsodium does.
bool scalar_is_canonical(const uint8_t* s) {
    // L is stored lowest byte first, as S is, so the comparison starts at index 31. A top byte of
    // 0x0f is accepted at once, 0x11 is refused, and 0x10 leaves the decision to the lower bytes.
    static constexpr uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                      0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                      0,    0,    0,    0,    0,    0,    0,    0,
                                      0,    0,    0,    0,    0,    0,    0,    0x10};
    for (int i = 31; i >= 0; --i) {
        if (s[i] < L[i]) return true;
        if (s[i] > L[i]) return false;
    }
    // All bytes equal means S is L itself, which is not below it.
    return false;
}

// Ed25519 over a message that arrives in pieces: R = [S]B - [k]A with k = SHA-512(R || A || M)
// reduced, which is the check libsodium's one-shot verification makes, without the message
// having to be in memory at once.
bool ed25519_verify_streamed(const std::array<uint8_t, 64>& signature,
                             const std::array<uint8_t, 32>& key, const PackageReader& package) {
    // The first half of the signature is the point R, the second half the scalar S.
    const uint8_t* r = signature.data();
    const uint8_t* s = signature.data() + 32;
    if (!scalar_is_canonical(s)) return false;
    // Refuses encodings that are not canonical points of the main subgroup, those of small order
    // included, before the package is read.
    if (crypto_core_ed25519_is_valid_point(key.data()) != 1) return false;
    if (crypto_core_ed25519_is_valid_point(r) != 1) return false;
    crypto_hash_sha512_state state;
    crypto_hash_sha512_init(&state);
    // Ed25519 fixes the order R, key, message. Hashed in another order, k would differ and a
    // genuine signature would fail.
    crypto_hash_sha512_update(&state, r, 32);
    crypto_hash_sha512_update(&state, key.data(), 32);
    const bool read = package([&](std::span<const uint8_t> piece) {
        crypto_hash_sha512_update(&state, piece.data(), piece.size());
    });
    // A package whose reading stopped halfway must not be judged by the hash of its beginning.
    if (!read) return false;
    uint8_t wide[64], k[32], sb[32], ka[32], check[32];
    crypto_hash_sha512_final(&state, wide);
    // Brings the 64-byte hash down to a 32-byte scalar below L, the form the multiplication takes.
    crypto_core_ed25519_scalar_reduce(k, wide);
    // sb becomes [S]B and ka becomes [k]A, so check is the R that a matching signature must
    // contain. The noclamp forms are needed because clamping would change bits of S and k and with
    // them the result.
    if (crypto_scalarmult_ed25519_base_noclamp(sb, s) != 0) return false;
    if (crypto_scalarmult_ed25519_noclamp(ka, k, key.data()) != 0) return false;
    if (crypto_core_ed25519_sub(check, sb, ka) != 0) return false;
    return sodium_memcmp(check, r, 32) == 0;
}

// Computes the unkeyed 64-byte hash that a prehashed signature covers. out is filled only when the
// package was read to its end.
bool blake2b_prehash(const PackageReader& package,
                     uint8_t out[crypto_generichash_blake2b_BYTES_MAX]) {
    crypto_generichash_blake2b_state state;
    crypto_generichash_blake2b_init(&state, nullptr, 0, crypto_generichash_blake2b_BYTES_MAX);
    const bool read = package([&](std::span<const uint8_t> piece) {
        crypto_generichash_blake2b_update(&state, piece.data(), piece.size());
    });
    if (!read) return false;
    crypto_generichash_blake2b_final(&state, out, crypto_generichash_blake2b_BYTES_MAX);
    return true;
}

// Reads the file on a second thread while the caller hashes what was read before, through a
// few fixed buffers: the copy out of the page cache overlaps the hashing, and memory stays at
// PIPELINE_BUFFERS × READ_CHUNK_BYTES whatever the package's size.
constexpr size_t PIPELINE_BUFFERS = 4;

// One read into `into`: the bytes read (0 at the end), or none when the read failed.
using ReadPiece = std::function<std::optional<size_t>(std::span<uint8_t> into)>;

// read_piece keeps its own position, so a second call of the returned reader would go on where the
// first stopped. verify_minisign reads a package at most once.
PackageReader pipelined_reader(ReadPiece read_piece) {
    return [read_piece = std::move(read_piece)](
               const std::function<void(std::span<const uint8_t>)>& consume) {
        struct Slot {
            std::vector<uint8_t> bytes = std::vector<uint8_t>(READ_CHUNK_BYTES);
            // How much of the fixed buffer the last read filled, which can be less than
            // READ_CHUNK_BYTES.
            size_t length = 0;
        };
        // Locals are enough for both threads, because the reader is joined before they go out of
        // scope.
        std::array<Slot, PIPELINE_BUFFERS> slots;
        std::mutex mutex;
        std::condition_variable changed;
        size_t filled = 0, consumed = 0;  // counts of slots, modulo nothing: they only grow
        bool finished = false, failed = false, stop = false;

        std::thread reader([&] {
            for (;;) {
                {
                    std::unique_lock lock(mutex);
                    // With filled at 6 and consumed at 2 all four slots are taken and the reader
                    // waits. Once consumed is 3 it goes on and writes slot 6 % 4 = 2, the one just
                    // released.
                    changed.wait(lock,
                                 [&] { return stop || filled - consumed < PIPELINE_BUFFERS; });
                    if (stop) return;
                }
                Slot& slot = slots[filled % PIPELINE_BUFFERS];
                // Runs without the lock so the caller can hash meanwhile. The slot stays out of
                // the caller's reach until filled goes up, and only this thread changes filled, so
                // reading it for the index needs no lock.
                const auto n = read_piece(slot.bytes);
                std::lock_guard lock(mutex);
                if (!n || *n == 0) {
                    // The end of the file and a failed read both finish the stream; failed tells
                    // them apart.
                    finished = true;
                    failed = !n;
                    changed.notify_all();
                    return;
                }
                slot.length = *n;
                ++filled;
                changed.notify_all();
            }
        });
        bool ok = true;
        try {
            for (;;) {
                std::unique_lock lock(mutex);
                // Filled slots are drained before finished counts, so the last pieces are not lost
                // when the reader ends first.
                changed.wait(lock, [&] { return filled > consumed || finished; });
                if (filled == consumed) {
                    ok = !failed;
                    break;
                }
                Slot& slot = slots[consumed % PIPELINE_BUFFERS];
                // Unlocked so the reader can fill other slots during the hashing. This one cannot
                // be overwritten, since consumed goes up only afterwards.
                lock.unlock();
                consume(std::span<const uint8_t>(slot.bytes.data(), slot.length));
                lock.lock();
                ++consumed;
                changed.notify_all();
            }
        } catch (...) {
            // A throw from consume becomes a failed read. It must not leave the function before
            // the join, because destroying a joinable std::thread ends the program.
            ok = false;
        }
        {
            std::lock_guard lock(mutex);
            // After a throw the reader may be waiting for a free slot that nobody will release;
            // without stop the join would never return.
            stop = true;
            changed.notify_all();
        }
        reader.join();
        return ok;
    };
}

}  // namespace

std::optional<std::string> decode_strict_base64(std::string_view text) {
    if (!sodium_ready()) return std::nullopt;
    // Padding is required, so the length must be a multiple of four; blanks and line breaks are
    // refused by the alphabet check.
    if (text.size() % 4 != 0) return std::nullopt;
    // libsodium's decoder maps some bytes above 0x7f to letters, so the alphabet is checked
    // here first: letters, digits, "+" and "/", then at most two "=" that end the text.
    size_t padding = 0;
    // "TWE=" has one padding character and decodes to two bytes. A third "=" is not counted here
    // and so fails the alphabet check.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    for (size_t i = 0; i + padding < text.size(); ++i) {
        const char c = text[i];
        const bool in_alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                 (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!in_alphabet) return std::nullopt;
    }
    // Room for three bytes per four characters, the most the text can give; the final resize cuts
    // off what padding leaves unused.
    std::string out(text.size() / 4 * 3, '\0');
    size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    // Given an end pointer, the decoder may stop early and still report success, so the stop
    // position is compared as well.
    if (end != text.data() + text.size()) return std::nullopt;
    out.resize(length);
    return out;
}

// The second line must decode to 42 bytes: algorithm, 8 bytes of key id and 32 bytes of key, which
// is 56 characters of base64.
std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
    const auto lines = lines_of(text, 2);
    if (!lines || !(*lines)[0].starts_with(UNTRUSTED_PREFIX)) return std::nullopt;
    auto bytes = decode_strict_base64((*lines)[1]);
    // The exact size is what makes the fixed offsets of the copies below valid.
    if (!bytes || bytes->size() != 2 + 8 + 32) return std::nullopt;
    if (std::memcmp(bytes->data(), ALG_LEGACY, 2) != 0) return std::nullopt;
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    return key;
}

// Expects a comment, a 74-byte signature block, the trusted comment and a second signature of 64
// bytes. Only the shape is checked; whether the signatures match is decided in verify_minisign.
std::optional<MinisignSignature> parse_minisign_signature(std::string_view text) {
    const auto lines = lines_of(text, 4);
    if (!lines || !(*lines)[0].starts_with(UNTRUSTED_PREFIX) ||
        !(*lines)[2].starts_with(TRUSTED_PREFIX)) {
        return std::nullopt;
    }
    auto bytes = decode_strict_base64((*lines)[1]);
    if (!bytes || bytes->size() != 2 + 8 + 64) return std::nullopt;
    MinisignSignature signature;
    if (std::memcmp(bytes->data(), ALG_LEGACY, 2) == 0) {
        signature.form = SignatureForm::legacy;
    } else if (std::memcmp(bytes->data(), ALG_PREHASHED, 2) == 0) {
        signature.form = SignatureForm::prehashed;
    } else {
        return std::nullopt;
    }
    std::memcpy(signature.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(signature.signature.data(), bytes->data() + 10, 64);
    // Stored without its prefix, because the second signature covers only the text after it.
    signature.trusted_comment = std::string((*lines)[2].substr(TRUSTED_PREFIX.size()));
    auto global = decode_strict_base64((*lines)[3]);
    if (!global || global->size() != 64) return std::nullopt;
    std::memcpy(signature.global_signature.data(), global->data(), 64);
    return signature;
}

std::string signature_malformed_error() {
    return std::string(SIGNATURE_MALFORMED);
}
std::string signature_rejected_error() {
    return std::string(SIGNATURE_REJECTED);
}

// True only if both signatures match: the one over the package, then the one over that signature
// and its comment. A false result does not say which step failed.
bool verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                     const PackageReader& package) {
    if (!sodium_ready()) return false;
    // The key id is only a label, so a match proves nothing by itself, but a difference saves
    // reading the package.
    if (sodium_memcmp(key.key_id.data(), signature.key_id.data(), 8) != 0) return false;
    if (signature.form == SignatureForm::prehashed) {
        // The signature covers these 64 bytes, so libsodium's one-shot call works however long the
        // package is.
        uint8_t digest[crypto_generichash_blake2b_BYTES_MAX];
        if (!blake2b_prehash(package, digest)) return false;
        if (crypto_sign_verify_detached(signature.signature.data(), digest, sizeof digest,
                                        key.key.data()) != 0) {
            return false;
        }
    } else if (!ed25519_verify_streamed(signature.signature, key.key, package)) {
        return false;
    }
    // The trusted comment is signed together with the signature, so neither can be swapped.
    std::vector<uint8_t> global_message(signature.signature.begin(), signature.signature.end());
    // The message is the 64 signature bytes followed directly by the comment text; a comment of 20
    // bytes makes it 84 bytes long.
    global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                          signature.trusted_comment.end());
    return crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(),
                                       global_message.size(), key.key.data()) == 0;
}

// The order is configuration, key, signature text, package, so the package is not read while an
// earlier part is broken. A package that cannot be read gives the same error as a signature that
// does not match.
std::expected<void, std::string> verify_update_signature(std::string_view config_json,
                                                         const PackageReader& package,
                                                         std::string_view signature_text) {
    // The last argument turns exceptions off; broken JSON comes back as a discarded value.
    const auto config = nlohmann::json::parse(config_json, nullptr, false);
    if (config.is_discarded()) return std::unexpected(std::string(CONFIG_INVALID));
    const nlohmann::json* node = &config;
    // Walks {"plugins": {"updater": {"pubkey": "..."}}} one level at a time. contains() has to
    // come first, because operator[] on a const JSON object must not be given a missing member.
    for (const char* member : {"plugins", "updater", "pubkey"}) {
        if (!node->is_object() || !node->contains(member)) {
            node = nullptr;
            break;
        }
        node = &(*node)[member];
    }
    if (!node || !node->is_string()) return std::unexpected(std::string(PUBKEY_MISSING));

    // There are two layers of base64: the outer one wraps the whole two-line key text, and
    // parse_minisign_public_key decodes the second line inside it again.
    const auto key_text = decode_strict_base64(node->get_ref<const std::string&>());
    if (!key_text || !core::is_valid_utf8(*key_text))
        return std::unexpected(std::string(PUBKEY_INVALID));
    const auto key = parse_minisign_public_key(*key_text);
    if (!key) return std::unexpected(std::string(PUBKEY_INVALID));

    // Wrapped like the key: the outer decoding gives the four-line text, whose own base64 lines
    // are decoded by the parser.
    const auto sig_text = decode_strict_base64(signature_text);
    if (!sig_text || !core::is_valid_utf8(*sig_text))
        return std::unexpected(signature_malformed_error());
    const auto signature = parse_minisign_signature(*sig_text);
    if (!signature) return std::unexpected(signature_malformed_error());

    if (!verify_minisign(*key, *signature, package))
        return std::unexpected(signature_rejected_error());
    return {};
}

#ifndef _WIN32
// Reads from the descriptor's current position, so that has to be the start of the package. The
// descriptor stays open and belongs to the caller.
std::expected<void, std::string> verify_update_signature_fd(std::string_view config_json, int fd,
                                                            std::string_view signature_text) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return verify_update_signature(
        config_json, pipelined_reader([fd](std::span<uint8_t> into) -> std::optional<size_t> {
            ssize_t n = 0;
            // A read interrupted by a signal is repeated. Another error ends the reading as
            // failed, while 0 means the end of the file.
            do {
                n = ::read(fd, into.data(), into.size());
            } while (n < 0 && errno == EINTR);
            if (n < 0) return std::nullopt;
            return static_cast<size_t>(n);
        }),
        signature_text);
}
#endif

std::expected<void, std::string> verify_update_signature_file(std::string_view config_json,
                                                              const core::FileDescriptor& package,
                                                              std::string_view signature_text) {
#ifndef _WIN32
    // A regular file opened non-blocking reads as usual.
    return verify_update_signature_fd(config_json, package.get(), signature_text);
#else
    return verify_update_signature(
        config_json, pipelined_reader([&package](std::span<uint8_t> into) -> std::optional<size_t> {
            auto n = core::read_some(package, {reinterpret_cast<char*>(into.data()), into.size()});
            if (!n) return std::nullopt;
            return *n;
        }),
        signature_text);
#endif
}

std::expected<void, std::string> verify_update_signature_file(std::string_view config_json,
                                                              const std::filesystem::path& package,
                                                              std::string_view signature_text) {
    auto file = core::open_file(package, core::FileOpen::read);
    if (!file) {
        // Unreadable counts as unverified; the key and the signature are still checked first so
        // that a broken configuration reads the same for every package.
        return verify_update_signature(
            config_json, [](const std::function<void(std::span<const uint8_t>)>&) { return false; },
            signature_text);
    }
    // file stays open until this call returns, by which time the reading thread has been joined.
    return verify_update_signature_file(config_json, *file, signature_text);
}

// What the owner and the checking thread share. The texts, the path and file are set before the
// thread starts and left alone until it has ended; the lengths, flags and verdict in between
// change under mutex.
struct GrowingFileCheck::State {
    std::string config_json;
    std::string signature_text;
    std::filesystem::path path;

    std::mutex mutex;
    std::condition_variable changed;
    uint64_t available = 0;  // the file holds this many of the package's bytes
    bool complete = false;   // the download has ended: read to the end of the file
    bool lost = false;       // the file shrank, or the check is no longer wanted
    std::optional<core::FileDescriptor> file;
    // Absent until run() has finished; a rejected signature is a verdict too.
    std::optional<std::expected<void, std::string>> verified;
    bool followed = false;  // the check read the file without losing it
    std::thread thread;

    // Hands the package to the check as the file grows, from its first byte; false once the
    // check has lost the file.
    bool read(const std::function<void(std::span<const uint8_t>)>& consume) {
        std::vector<char> chunk(READ_CHUNK_BYTES);
        for (uint64_t at = 0;;) {
            uint64_t until = 0;
            {
                std::unique_lock lock(mutex);
                // complete and lost also end the wait, as no further length may be announced after
                // them.
                changed.wait(lock, [&] { return lost || complete || available > at; });
                if (lost) return false;
                until = complete ? UINT64_MAX : available;
            }
            // Before the download has ended, only announced bytes are read. With available at
            // 300000 and at at 262144 this asks for 37856 bytes; once complete, it asks for a full
            // chunk and the file's own end decides.
            const auto wanted = static_cast<size_t>(std::min<uint64_t>(chunk.size(), until - at));
            // The lock is released by now, so written() is not held up by a slow disk.
            auto n = core::read_at(*file, std::span(chunk.data(), wanted), at);
            if (!n) return false;
            if (*n == 0) {
                if (until == UINT64_MAX) return true;  // the end of the complete file
                return false;                          // shorter than the download said
            }
            consume(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), *n));
            // A short read is fine: the next round goes on from the new position and waits only if
            // nothing more is announced.
            at += *n;
        }
    }

    void run() {
        // Runs without the lock, because read() takes it and a std::mutex must not be locked twice
        // by one thread.
        const auto result = verify_update_signature(
            config_json,
            [this](const std::function<void(std::span<const uint8_t>)>& consume) {
                const bool read_all = read(consume);
                std::lock_guard lock(mutex);
                // Kept apart from the verdict, since a lost file comes back as a rejected
                // signature. If the key or the signature text is refused first, this function
                // never runs, followed stays false and finish() returns nothing.
                followed = read_all;
                return read_all;
            },
            signature_text);
        std::lock_guard lock(mutex);
        verified = result;
    }
};

// Only stores the inputs; the file is opened and the thread started by written().
GrowingFileCheck::GrowingFileCheck(std::string config_json, std::string signature_text,
                                   std::filesystem::path path)
    : state_(std::make_unique<State>()) {
    state_->config_json = std::move(config_json);
    state_->signature_text = std::move(signature_text);
    state_->path = std::move(path);
}

// Ends a check that finish() did not collect. The thread works on State, so it has to be joined
// before State is destroyed, and lost is what gets it out of its wait.
GrowingFileCheck::~GrowingFileCheck() {
    {
        std::lock_guard lock(state_->mutex);
        state_->lost = true;
    }
    state_->changed.notify_all();
    if (state_->thread.joinable()) state_->thread.join();
}

// bytes is the length in the file so far, not the size of the last piece. Calls belong on one
// owner thread, because thread and file are handled here without the lock.
void GrowingFileCheck::written(uint64_t bytes) {
    auto& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        if (s.lost) return;
        // After a report of 4194304 bytes, one of 0 gives the check up for good; later reports
        // return at the line above.
        if (bytes < s.available) s.lost = true;  // started again: what was read is stale
        s.available = std::max(s.available, bytes);
    }
    s.changed.notify_all();
    // The file exists once the download reports on it; the check starts with it.
    if (!s.thread.joinable() && !s.lost) {
        auto opened = core::open_file(s.path, core::FileOpen::read);
        if (!opened) {
            std::lock_guard lock(s.mutex);
            s.lost = true;
            return;
        }
        // Stored before the thread is created, so run() can use it without taking the lock.
        s.file = std::move(*opened);
        try {
            s.thread = std::thread([&s] { s.run(); });
        } catch (const std::system_error&) {
            std::lock_guard lock(s.mutex);
            // With no thread to check with, later reports are ignored and finish() returns
            // nothing.
            s.lost = true;
        }
    }
}

// Waits until the check has read the file to its end. An empty result means no usable verdict was
// reached, while a Checked can still hold a rejection.
std::optional<GrowingFileCheck::Checked> GrowingFileCheck::finish() {
    auto& s = *state_;
    // There is no thread when written() never started one or when finish() has already run.
    if (!s.thread.joinable()) return std::nullopt;
    {
        std::lock_guard lock(s.mutex);
        // Must follow the last write to the file, since from here on the thread takes the file's
        // present end for the end of the package.
        s.complete = true;
    }
    s.changed.notify_all();
    s.thread.join();
    std::lock_guard lock(s.mutex);
    if (s.lost || !s.followed || !s.verified) return std::nullopt;
    // The file the check read must still be the one at the path, whole.
    auto facts = core::file_facts(*s.file);
    // If the path was given another file in the meantime, the verdict says nothing about it and is
    // dropped.
    if (!facts || core::identity_at(s.path) != facts->identity) return std::nullopt;
    // Hands over the open descriptor with the verdict, so the caller can go on with the very file
    // that was read instead of opening the path again.
    return Checked{std::move(*s.file), *s.verified};
}

std::expected<void, std::string> verify_update_signature_bytes(std::string_view config_json,
                                                               std::span<const uint8_t> package,
                                                               std::string_view signature_text) {
    return verify_update_signature(
        config_json,
        [package](const std::function<void(std::span<const uint8_t>)>& consume) {
            // A package of 600 KiB is handed on as 256, 256 and 88 KiB. An empty one gives no
            // piece at all and still counts as read.
            for (size_t at = 0; at < package.size(); at += READ_CHUNK_BYTES) {
                consume(package.subspan(at, std::min(READ_CHUNK_BYTES, package.size() - at)));
            }
            return true;
        },
        signature_text);
}

}  // namespace halvoran::updater_download
