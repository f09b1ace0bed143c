// Child processes on Windows. A child gets one command line, built from its argument vector by
// the standard quoting (which the C runtime's argument parsing, CommandLineToArgvW and .NET all
// read back), and is always started by its absolute path, never searched for. Every child gets
// CREATE_NO_WINDOW, so a console program never flashes a console window over the shell.
//
// Waited-for runs start the child suspended inside a job object of their own, so that a deadline
// or a failure ends the child together with every process it started, as the POSIX backend ends
// the child's process group. Without a deadline or a failure the job is only closed: what the
// child left running keeps running, as on POSIX.
//
// The output streams are overlapped named pipes that one loop waits on together with the process
// handle and the input pipe: a child that writes much to both streams never stalls, and once the
// child has ended, what the pipes hold is collected and the run is over even when a grandchild
// still holds their other ends.
#include "platform/child_process.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/runtime.h"
#include "core/windows_quoting.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide_text.h"

namespace halvoran::platform {

namespace {

using win32::from_wide;
using win32::last_error_text;
using win32::system_error_text;
using win32::to_wide;
using win32::UniqueHandle;

constexpr DWORD PIPE_BUFFER_BYTES = 64 * 1024;  // 64 KiB, each direction
// The exit code of a child ended by its deadline or by a failed run.
constexpr UINT KILLED_EXIT_CODE = 1;

// The command line: the program, then each argument, each quoted so that the child's parser
// gives it back unchanged.
std::expected<std::wstring, std::string> command_line_for(const ChildSpec& spec) {
    // An argument with a NUL in it would arrive cut short.
    const auto args = core::windows_arguments_text(spec.args);
    if (!args) return std::unexpected("an argument contains a NUL character");
    std::string line = core::quote_windows_argument(from_wide(spec.program.native()));
    if (!args->empty()) line += " " + *args;
    return to_wide(line);
}

bool same_variable_name(std::wstring_view a, std::wstring_view b) {
    // Windows environment names are compared without regard to case.
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The child's environment block: this process's environment with the overrides replacing or
// adding entries, sorted by name as the system keeps it.
std::expected<std::wstring, std::string> environment_block(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::pair<std::wstring, std::wstring>> set;
    for (const auto& [name, value] : overrides) {
        if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
            value.find('\0') != std::string::npos)
            return std::unexpected("invalid environment variable " + name);
        set.emplace_back(to_wide(name), to_wide(value));
    }

    std::vector<std::wstring> entries;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
            std::wstring_view text(entry);
            // Entries such as "=C:=C:\dir" (the current directory per drive) begin with "=".
            const size_t equals = text.find(L'=', 1);
            const auto name = text.substr(0, equals);
            const bool replaced = std::any_of(set.begin(), set.end(), [&](const auto& item) {
                return same_variable_name(item.first, name);
            });
            if (!replaced) entries.emplace_back(text);
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : set) entries.push_back(name + L"=" + value);

    auto name_of = [](const std::wstring& entry) {
        return std::wstring_view(entry).substr(0, entry.find(L'=', 1));
    };
    std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
        const auto x = name_of(a), y = name_of(b);
        return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                                    static_cast<int>(y.size()), TRUE) == CSTR_LESS_THAN;
    });
    std::wstring out;
    for (const auto& entry : entries) {
        out += entry;
        out.push_back(L'\0');
    }
    // An empty block still needs its two terminating NULs.
    if (entries.empty()) out.push_back(L'\0');
    out.push_back(L'\0');
    return out;
}

SECURITY_ATTRIBUTES inheritable() {
    return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
}

std::expected<UniqueHandle, std::string> open_null(DWORD access) {
    auto sa = inheritable();
    UniqueHandle handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                    OPEN_EXISTING, 0, nullptr));
    if (!handle.valid()) return std::unexpected(last_error_text());
    return handle;
}

// An inheritable copy of one of this process's standard handles, or NUL when it has none.
std::expected<UniqueHandle, std::string> inheritable_std_handle(DWORD which, DWORD null_access) {
    HANDLE own = GetStdHandle(which);
    HANDLE copy = nullptr;
    if (own != nullptr && own != INVALID_HANDLE_VALUE &&
        DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                        DUPLICATE_SAME_ACCESS))
        return UniqueHandle(copy);
    return open_null(null_access);
}

// One end of a pipe for this process (overlapped) and the other for the child (inheritable,
// synchronous, as programs expect of their standard streams).
struct ChildPipe {
    UniqueHandle ours;
    UniqueHandle childs;
};

std::expected<ChildPipe, std::string> make_child_pipe(bool child_writes) {
    static std::atomic<unsigned> counter{0};
    // One instance, created first: a name that another process took already fails the create,
    // and once our own client end has connected nobody else can.
    const std::wstring name =
        L"\\\\.\\pipe\\halvoran-child-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
        std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(GetTickCount64());
    const DWORD direction = child_writes ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND;
    UniqueHandle ours(CreateNamedPipeW(
        name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        PIPE_BUFFER_BYTES, PIPE_BUFFER_BYTES, 0, nullptr));
    if (!ours.valid()) return std::unexpected(last_error_text());
    auto sa = inheritable();
    UniqueHandle childs(CreateFileW(name.c_str(), child_writes ? GENERIC_WRITE : GENERIC_READ, 0,
                                    &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!childs.valid()) return std::unexpected(last_error_text());
    return ChildPipe{std::move(ours), std::move(childs)};
}

struct Started {
    UniqueHandle process;
    DWORD pid = 0;
};

enum class Placement {
    job,       // suspended until it is in `job`, so nothing it starts escapes the job
    detached,  // a process group of its own, left running
    plain,     // like a program started from a console
};

// Starts the program with the three handles as its standard streams (all null: no redirection)
// and nothing else inherited.
std::expected<Started, std::string> create_child(const ChildSpec& spec, HANDLE in, HANDLE out,
                                                 HANDLE err, Placement placement, HANDLE job) {
    if (!spec.program.is_absolute())
        return std::unexpected("the program path is not absolute: " +
                               from_wide(spec.program.native()));
    auto line = command_line_for(spec);
    if (!line) return std::unexpected(line.error());
    auto env = environment_block(spec.env_overrides);
    if (!env) return std::unexpected(env.error());

    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    std::vector<HANDLE> inherited;
    if (in != nullptr || out != nullptr || err != nullptr) {
        info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        info.StartupInfo.hStdInput = in;
        info.StartupInfo.hStdOutput = out;
        info.StartupInfo.hStdError = err;
        for (HANDLE h : {in, out, err})
            if (h != nullptr && std::find(inherited.begin(), inherited.end(), h) == inherited.end())
                inherited.push_back(h);
    }

    // The handle list keeps the child from inheriting the inheritable handles that other threads
    // are making for their own children at the same moment.
    std::vector<unsigned char> attribute_storage;
    bool have_list = false;
    if (!inherited.empty()) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attribute_storage.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
        if (size > 0 && InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                          inherited.data(), inherited.size() * sizeof(HANDLE),
                                          nullptr, nullptr)) {
                info.lpAttributeList = list;
                have_list = true;
            } else {
                DeleteProcThreadAttributeList(list);
            }
        }
    }

    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
    if (have_list) flags |= EXTENDED_STARTUPINFO_PRESENT;
    if (placement == Placement::job) flags |= CREATE_SUSPENDED;
    if (placement == Placement::detached) flags |= CREATE_NEW_PROCESS_GROUP;

    const std::wstring program = spec.program.native();
    PROCESS_INFORMATION pi{};
    const BOOL created =
        CreateProcessW(program.c_str(), line->data(), nullptr, nullptr, !inherited.empty(), flags,
                       env->data(), nullptr, &info.StartupInfo, &pi);
    const DWORD create_error = GetLastError();
    if (have_list) DeleteProcThreadAttributeList(info.lpAttributeList);
    if (!created) return std::unexpected(system_error_text(create_error));

    UniqueHandle process(pi.hProcess);
    UniqueHandle thread(pi.hThread);
    if (placement == Placement::job) {
        // Where the job cannot take it (a system without nested jobs), the child alone is ended
        // at a deadline.
        if (job != nullptr) (void)AssignProcessToJobObject(job, process.get());
        if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
            const std::string error = last_error_text();
            TerminateProcess(process.get(), KILLED_EXIT_CODE);
            WaitForSingleObject(process.get(), INFINITE);
            return std::unexpected(error);
        }
    }
    return Started{std::move(process), pi.dwProcessId};
}

// Ends the child and everything in its job, and waits until the child itself is gone.
void kill_and_reap(HANDLE job, HANDLE process) {
    if (job != nullptr) TerminateJobObject(job, KILLED_EXIT_CODE);
    TerminateProcess(process, KILLED_EXIT_CODE);
    WaitForSingleObject(process, INFINITE);
}

std::expected<ChildExit, std::string> exit_of(HANDLE process) {
    DWORD code = 0;
    if (!GetExitCodeProcess(process, &code)) return std::unexpected(last_error_text());
    ChildExit exit;
    // The 32-bit exit code, read as signed (2147483647 stays itself, 0xC0000005 turns negative).
    exit.code = static_cast<int32_t>(code);
    return exit;
}

// An overlapped read loop on this process's end of an output pipe.
class PipeReader {
  public:
    explicit PipeReader(UniqueHandle pipe) : pipe_(std::move(pipe)) {
        event_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        overlapped_.hEvent = event_.get();
    }
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;
    ~PipeReader() { cancel(); }

    bool open() const { return pipe_.valid(); }
    bool pending() const { return pending_; }
    HANDLE event() const { return event_.get(); }

    // Starts reads until one has to wait; what completes at once is appended.
    std::optional<std::string> start(std::string& into) {
        if (!event_.valid()) return last_error_text();
        while (open() && !pending_) {
            DWORD got = 0;
            ResetEvent(event_.get());
            if (ReadFile(pipe_.get(), buffer_.get(), PIPE_BUFFER_BYTES, &got, &overlapped_)) {
                into.append(buffer_.get(), got);
                continue;
            }
            const DWORD error = GetLastError();
            if (error == ERROR_IO_PENDING) {
                pending_ = true;
            } else if (error == ERROR_BROKEN_PIPE) {
                pipe_.reset();  // end of file: every writer closed its end
            } else {
                pipe_.reset();
                return system_error_text(error);
            }
        }
        return std::nullopt;
    }

    // Collects a read that has completed; with `wait` false a read still in progress is left.
    // Returns whether a read completed.
    std::expected<bool, std::string> finish(std::string& into, bool wait) {
        if (!pending_) return false;
        DWORD got = 0;
        if (GetOverlappedResult(pipe_.get(), &overlapped_, &got, wait)) {
            pending_ = false;
            into.append(buffer_.get(), got);
            return true;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_IO_INCOMPLETE) return false;
        pending_ = false;
        pipe_.reset();
        if (error == ERROR_BROKEN_PIPE || error == ERROR_OPERATION_ABORTED) return true;
        return std::unexpected(system_error_text(error));
    }

    // After the child has ended: takes what the pipe still holds without waiting for writers
    // that remain (a grandchild), then closes it.
    std::optional<std::string> drain(std::string& into) {
        while (open()) {
            if (pending_) {
                // A wait, even of no time, lets the system deliver a completion in flight.
                WaitForSingleObject(event_.get(), 0);
                auto done = finish(into, false);
                if (!done) return done.error();
                if (!*done) {
                    DWORD available = 0;
                    if (PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, &available, nullptr) &&
                        available > 0) {
                        WaitForSingleObject(event_.get(), 10);
                        continue;
                    }
                    break;
                }
            }
            if (auto error = start(into)) return error;
        }
        cancel();
        pipe_.reset();
        return std::nullopt;
    }

    void cancel() {
        if (pending_ && pipe_.valid()) {
            CancelIoEx(pipe_.get(), &overlapped_);
            DWORD got = 0;
            GetOverlappedResult(pipe_.get(), &overlapped_, &got, TRUE);
        }
        pending_ = false;
    }

  private:
    UniqueHandle pipe_;
    UniqueHandle event_;
    OVERLAPPED overlapped_{};
    bool pending_ = false;
    // On the heap: runs happen on pool threads, whose stacks are not large.
    std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(PIPE_BUFFER_BYTES);
};

// Overlapped writes of the whole input to this process's end of the input pipe, which is closed
// once everything is written so that the child reads the text and then the end of its input.
class PipeWriter {
  public:
    PipeWriter(UniqueHandle pipe, std::string_view text) : pipe_(std::move(pipe)), rest_(text) {
        event_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        overlapped_.hEvent = event_.get();
    }
    PipeWriter(const PipeWriter&) = delete;
    PipeWriter& operator=(const PipeWriter&) = delete;
    ~PipeWriter() { cancel(); }

    bool pending() const { return pending_; }
    HANDLE event() const { return event_.get(); }
    const std::optional<std::string>& error() const { return error_; }

    void start() {
        if (!event_.valid() && pipe_.valid()) {
            error_ = last_error_text();
            pipe_.reset();
        }
        while (pipe_.valid() && !pending_) {
            if (rest_.empty()) {
                pipe_.reset();
                return;
            }
            const DWORD chunk =
                static_cast<DWORD>(std::min<size_t>(rest_.size(), PIPE_BUFFER_BYTES));
            DWORD put = 0;
            ResetEvent(event_.get());
            if (WriteFile(pipe_.get(), rest_.data(), chunk, &put, &overlapped_)) {
                rest_.remove_prefix(put);
                continue;
            }
            const DWORD error = GetLastError();
            if (error == ERROR_IO_PENDING) {
                pending_ = true;
            } else {
                fail(error);
            }
        }
    }

    void finish() {
        if (!pending_) return;
        DWORD put = 0;
        if (GetOverlappedResult(pipe_.get(), &overlapped_, &put, FALSE)) {
            pending_ = false;
            rest_.remove_prefix(put);
            start();
            return;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_IO_INCOMPLETE) return;
        pending_ = false;
        fail(error);
    }

    // The child has ended: input it did not take is an error, as a write to a pipe without a
    // reader is.
    void child_ended() {
        if (pending_) {
            WaitForSingleObject(event_.get(), 0);
            finish();
        }
        if (pipe_.valid() && !rest_.empty() && !error_)
            error_ = system_error_text(ERROR_BROKEN_PIPE);
        cancel();
        pipe_.reset();
    }

  private:
    void fail(DWORD error) {
        // A child that closed its input early (ERROR_NO_DATA / ERROR_BROKEN_PIPE) or a write
        // that failed: the rest is not sent.
        error_ = system_error_text(error);
        pipe_.reset();
    }
    void cancel() {
        if (pending_ && pipe_.valid()) {
            CancelIoEx(pipe_.get(), &overlapped_);
            DWORD put = 0;
            GetOverlappedResult(pipe_.get(), &overlapped_, &put, TRUE);
        }
        pending_ = false;
    }

    UniqueHandle pipe_;
    std::string_view rest_;
    UniqueHandle event_;
    OVERLAPPED overlapped_{};
    bool pending_ = false;
    std::optional<std::string> error_;
};

UniqueHandle new_job() {
    // Without limits: the job only lets a deadline end the child with everything it started.
    return UniqueHandle(CreateJobObjectW(nullptr, nullptr));
}

// The children of start_child, by process id, until they are found ended or released. The
// handle keeps the id from being reused while the shell may still ask about it.
std::mutex started_mutex;
std::unordered_map<long, UniqueHandle>& started_children() {
    static auto* children = new std::unordered_map<long, UniqueHandle>();
    return *children;
}

}  // namespace

void ignore_sigpipe() {
    // Windows has no such signal: a write to a pipe without a reader fails with an error.
}

void ignore_file_size_signal() {
    // Windows has no file-size limit signal either: such a write fails with an error.
}

std::expected<ChildOutput, ChildError> run_child(const ChildSpec& spec,
                                                 const ChildRunOptions& options) {
    auto start_error = [](std::string message) {
        return std::unexpected(ChildError{ChildFailure::start, std::move(message)});
    };
    auto out_pipe = make_child_pipe(true);
    if (!out_pipe) return start_error(out_pipe.error());
    auto err_pipe = make_child_pipe(true);
    if (!err_pipe) return start_error(err_pipe.error());
    UniqueHandle child_in;
    UniqueHandle input_ours;
    if (spec.input) {
        auto in_pipe = make_child_pipe(false);
        if (!in_pipe) return start_error(in_pipe.error());
        child_in = std::move(in_pipe->childs);
        input_ours = std::move(in_pipe->ours);
    } else {
        auto null_in = open_null(GENERIC_READ);
        if (!null_in) return start_error(null_in.error());
        child_in = std::move(*null_in);
    }

    UniqueHandle job = new_job();
    auto child = create_child(spec, child_in.get(), out_pipe->childs.get(), err_pipe->childs.get(),
                              Placement::job, job.get());
    // Only the child holds these ends now, so the pipes end when it (and what it started) ends.
    child_in.reset();
    out_pipe->childs.reset();
    err_pipe->childs.reset();
    if (!child) return start_error(child.error());
    const HANDLE process = child->process.get();

    ChildOutput output;
    PipeReader out_reader(std::move(out_pipe->ours));
    PipeReader err_reader(std::move(err_pipe->ours));
    PipeWriter input(std::move(input_ours), spec.input ? std::string_view(*spec.input) : "");
    auto fail_and_reap = [&](ChildFailure kind, std::string message) {
        kill_and_reap(job.get(), process);
        return std::unexpected(ChildError{kind, std::move(message)});
    };

    if (auto e = out_reader.start(output.stdout_bytes))
        return fail_and_reap(ChildFailure::wait, *e);
    if (auto e = err_reader.start(output.stderr_bytes))
        return fail_and_reap(ChildFailure::wait, *e);
    input.start();

    while (true) {
        const DWORD state = WaitForSingleObject(process, 0);
        if (state == WAIT_FAILED) return fail_and_reap(ChildFailure::wait, last_error_text());
        if (state == WAIT_OBJECT_0) {
            // Everything the child wrote before it ended is in the pipes now; anything a
            // grandchild writes later is not part of this run.
            if (auto e = out_reader.drain(output.stdout_bytes))
                return std::unexpected(ChildError{ChildFailure::wait, *e});
            if (auto e = err_reader.drain(output.stderr_bytes))
                return std::unexpected(ChildError{ChildFailure::wait, *e});
            input.child_ended();
            auto exit = exit_of(process);
            if (!exit) return std::unexpected(ChildError{ChildFailure::wait, exit.error()});
            output.exit = *exit;
            break;
        }

        DWORD timeout = INFINITE;
        if (options.deadline) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= *options.deadline) {
                kill_and_reap(job.get(), process);
                return std::unexpected(ChildError{ChildFailure::deadline, "deadline passed"});
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*options.deadline - now);
            timeout = static_cast<DWORD>(std::min(left, options.poll_interval).count());
        }

        HANDLE waits[4];
        DWORD count = 0;
        waits[count++] = process;
        if (out_reader.pending()) waits[count++] = out_reader.event();
        if (err_reader.pending()) waits[count++] = err_reader.event();
        if (input.pending()) waits[count++] = input.event();
        if (WaitForMultipleObjects(count, waits, FALSE, timeout) == WAIT_FAILED)
            return fail_and_reap(ChildFailure::wait, last_error_text());

        for (auto* reader : {&out_reader, &err_reader}) {
            std::string& into = reader == &out_reader ? output.stdout_bytes : output.stderr_bytes;
            auto done = reader->finish(into, false);
            if (!done) return fail_and_reap(ChildFailure::wait, done.error());
            if (auto e = reader->start(into)) return fail_and_reap(ChildFailure::wait, *e);
        }
        input.finish();
    }

    if (input.error()) return std::unexpected(ChildError{ChildFailure::input, *input.error()});
    return output;
}

void start_child_run(ChildSpec spec, ChildRunOptions options, ChildRunDone done) {
    // The message loop watches no processes: each run waits for its child on a blocking thread.
    core::spawn_blocking([spec = std::move(spec), options,
                          done = std::move(done)] { done(run_child(spec, options)); },
                         "child run");
}

namespace {

// A file in the temporary folder that the system deletes when its last handle closes (the
// child's copy included), inheritable, for both output streams of a merged run.
std::expected<UniqueHandle, std::string> anonymous_temporary_file() {
    static std::atomic<unsigned> counter{0};
    wchar_t dir[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, dir);
    if (length == 0 || length > MAX_PATH) return std::unexpected(last_error_text());
    auto sa = inheritable();
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::wstring name = std::wstring(dir, length) + L"halvoran-output-" +
                                  std::to_wstring(GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(counter.fetch_add(1)) + L"-" +
                                  std::to_wstring(GetTickCount64()) + L".tmp";
        // CREATE_NEW: never a file that someone placed there first.
        UniqueHandle file(
            CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, CREATE_NEW,
                        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
        if (file.valid()) return file;
        if (GetLastError() != ERROR_FILE_EXISTS) return std::unexpected(last_error_text());
    }
    return std::unexpected(system_error_text(ERROR_FILE_EXISTS));
}

}  // namespace

std::expected<MergedChildOutput, ChildError> run_child_merged(const ChildSpec& spec) {
    auto start_error = [](std::string message) {
        return std::unexpected(ChildError{ChildFailure::start, std::move(message)});
    };
    auto file = anonymous_temporary_file();
    if (!file) return start_error(file.error());
    auto in = inheritable_std_handle(STD_INPUT_HANDLE, GENERIC_READ);
    if (!in) return start_error(in.error());

    UniqueHandle job = new_job();
    auto child = create_child(spec, in->get(), file->get(), file->get(), Placement::job, job.get());
    in->reset();
    if (!child) return start_error(child.error());
    const HANDLE process = child->process.get();
    if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) {
        const std::string error = last_error_text();
        kill_and_reap(job.get(), process);
        return std::unexpected(ChildError{ChildFailure::wait, error});
    }
    auto exit = exit_of(process);
    if (!exit) return std::unexpected(ChildError{ChildFailure::wait, exit.error()});

    MergedChildOutput output;
    output.exit = *exit;
    // Reads at explicit offsets: the file position is shared with the child's copy of the handle.
    char buffer[65536];
    uint64_t offset = 0;
    while (true) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        if (!ReadFile(file->get(), buffer, sizeof buffer, &got, &at)) {
            if (GetLastError() != ERROR_HANDLE_EOF) output.output_bytes.clear();
            break;
        }
        if (got == 0) break;
        output.output_bytes.append(buffer, got);
        offset += got;
    }
    return output;
}

std::expected<long, std::string> spawn_detached(const ChildSpec& spec) {
    auto null_in = open_null(GENERIC_READ);
    if (!null_in) return std::unexpected(null_in.error());
    auto null_out = open_null(GENERIC_WRITE);
    if (!null_out) return std::unexpected(null_out.error());
    auto child = create_child(spec, null_in->get(), null_out->get(), null_out->get(),
                              Placement::detached, nullptr);
    if (!child) return std::unexpected(child.error());
    // Nothing to reap on Windows: closing the handle leaves the child to itself.
    return static_cast<long>(child->pid);
}

std::expected<long, std::string> start_child(const ChildSpec& spec) {
    auto in = inheritable_std_handle(STD_INPUT_HANDLE, GENERIC_READ);
    if (!in) return std::unexpected(in.error());
    auto out = inheritable_std_handle(STD_OUTPUT_HANDLE, GENERIC_WRITE);
    if (!out) return std::unexpected(out.error());
    auto err = inheritable_std_handle(STD_ERROR_HANDLE, GENERIC_WRITE);
    if (!err) return std::unexpected(err.error());
    auto child = create_child(spec, in->get(), out->get(), err->get(), Placement::plain, nullptr);
    if (!child) return std::unexpected(child.error());
    const long pid = static_cast<long>(child->pid);
    std::lock_guard lock(started_mutex);
    started_children()[pid] = std::move(child->process);
    return pid;
}

std::expected<bool, std::string> child_has_ended(long pid) {
    std::lock_guard lock(started_mutex);
    auto& children = started_children();
    auto found = children.find(pid);
    if (found == children.end())
        return std::unexpected("no started child with process id " + std::to_string(pid));
    const DWORD state = WaitForSingleObject(found->second.get(), 0);
    if (state == WAIT_FAILED) return std::unexpected(last_error_text());
    if (state != WAIT_OBJECT_0) return false;
    children.erase(found);
    return true;
}

void release_child(long pid) {
    std::lock_guard lock(started_mutex);
    started_children().erase(pid);
}

}  // namespace halvoran::platform
