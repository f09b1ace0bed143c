/*
 * Starts a WebKitWebDriver process and speaks the WebDriver protocol to it as JSON over loopback
 * HTTP. Both constructors bring the driver up first and then open a session, whose id goes into
 * the path of the page and element commands. Those commands pass through command() to request(),
 * which turns a transport failure or an unreadable answer into JSON null, so callers test the
 * shape of the reply instead of catching exceptions. Check ok() after construction, because a
 * failure to start is recorded in the error text and not thrown.
 */
#include "integration/webdriver.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

namespace halvoran::testing {
namespace {

}  // namespace

// Binding to port 0 makes the kernel choose an unused port, and getsockname reads the choice back.
int free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    // The socket has to be closed here so that the driver can bind the port itself. Nothing
    // reserves the number from then on, so use it at once.
    close(fd);
    return port;
}

namespace {

// curl may deliver one response in several pieces, so this appends. Returning anything but the
// full byte count would make curl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

}  // namespace

bool WebDriver::start_driver(const std::vector<std::string>& extra_args) {
    // The port is stored before anything is sent, since request() builds its URL from it. Each
    // call takes a new port, which is what makes a retry worthwhile.
    port_ = free_loopback_port();
    std::vector<std::string> args{fmt::format("--port={}", port_)};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    driver_ = session_.start("/usr/bin/WebKitWebDriver", args);
    // An answer with any JSON in it counts as up; until the driver listens, the refused connection
    // comes back as null and the poll goes on.
    if (eventually([&] { return !command("GET", "/status").is_null(); }, 10s)) return true;
    error_ = "WebKitWebDriver did not answer";
    return false;
}

WebDriver::WebDriver(Session& session, const std::vector<std::string>& shell_args,
                     const std::string& binary)
    : session_(session) {
    const nlohmann::json options = {{"binary", binary}, {"args", shell_args}};
    // The driver picks a free port for the shell's inspector server and starts the shell, which
    // binds it only once it runs: meanwhile another test on the machine can take that port. The
    // shell then says so, the session never opens, and a new driver picks another port.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (!start_driver()) return;
        // Set from inside the callback because an abandoned request returns the same null as a
        // timeout, and only this flag tells the loop that another attempt makes sense.
        bool port_taken = false;
        open_session(
            {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}}}}}}, [&] {
                port_taken = driver_.err().find("Failed to start remote inspector server") !=
                             std::string::npos;
                return port_taken;
            });
        // Any other failure is final and leaves its reply in the error text. After a third taken
        // port, the last attempt's error remains.
        if (ok() || !port_taken) return;
        driver_.terminate();
    }
}

WebDriver::WebDriver(Session& session, AttachTo target) : session_(session) {
    if (!start_driver({fmt::format("--target=127.0.0.1:{}", target.inspector_port)})) return;
    // The shell's inspector server may still be starting (an instrumented shell on a busy
    // machine: for a long while).
    eventually([&] {
        // No browser options are given, as the shell already runs. Each failed try replaces the
        // error text, so after the wait it describes the latest one.
        open_session({{"capabilities", nlohmann::json::object()}});
        return ok();
    }, 30s);
}

// Success leaves a session id and an empty error; otherwise the whole reply becomes the error,
// which reads "null" when the request failed or was given up.
void WebDriver::open_session(const nlohmann::json& capabilities,
                             const std::function<bool()>& give_up) {
    error_.clear();
    auto reply = request("POST", "/session", capabilities, give_up);
    if (reply.contains("value") && reply["value"].contains("sessionId")) {
        session_id_ = reply["value"]["sessionId"].get<std::string>();
    } else {
        error_ = reply.dump();
    }
}

WebDriver::~WebDriver() {
    // The session must be ended while the driver still runs, because the DELETE goes through it.
    // Without an id there is nothing to end.
    if (!session_id_.empty()) command("DELETE", "/session/" + session_id_);
    driver_.terminate();
}

nlohmann::json WebDriver::command(const std::string& method, const std::string& path,
                                  const std::optional<nlohmann::json>& body) {
    return request(method, path, body, {});
}

namespace {

// curl's progress callback: a nonzero result aborts the transfer, so request() then returns null.
// The pointer is to the caller's function object, which outlives the blocking call.
int ask_give_up(void* give_up, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return (*static_cast<const std::function<bool()>*>(give_up))() ? 1 : 0;
}

}  // namespace

// HTTP error statuses are not treated as failures: a WebDriver error arrives with its JSON body,
// and the caller sees it. Null means no complete answer, or one that was not JSON.
nlohmann::json WebDriver::request(const std::string& method, const std::string& path,
                                  const std::optional<nlohmann::json>& body,
                                  const std::function<bool()>& give_up) {
    CURL* curl = curl_easy_init();
    std::string response;
    const auto url = fmt::format("http://127.0.0.1:{}{}", port_, path);
    // Kept in a local until the transfer ends, since curl does not copy the data given as
    // POSTFIELDS.
    const auto payload = body ? body->dump() : std::string();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Bypasses proxies for every host, so a proxy set in the environment cannot capture the
    // loopback requests.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // Only a limit for a request that hangs: an instrumented shell on a busy machine can take
    // long to answer one.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L * test_time_scale());
    if (give_up) {
        // curl calls the progress function only when NOPROGRESS is switched off.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, ask_give_up);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &give_up);
    }
    if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    const auto rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return nullptr;
    // With exceptions disabled, malformed text yields a discarded value, which becomes null like
    // the other failures.
    auto parsed = nlohmann::json::parse(response, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json(nullptr) : parsed;
}

// A script that throws does not give null: the protocol puts an object with "error" and "message"
// under "value", and that object is returned as if it were the result.
nlohmann::json WebDriver::execute(const std::string& script, const nlohmann::json& args) {
    auto reply = command("POST", "/session/" + session_id_ + "/execute/sync",
                         nlohmann::json{{"script", script}, {"args", args}});
    return reply.is_object() ? reply.value("value", nlohmann::json(nullptr)) : nlohmann::json(nullptr);
}

nlohmann::json WebDriver::execute_async(const std::string& script, const nlohmann::json& args) {
    auto reply = command("POST", "/session/" + session_id_ + "/execute/async",
                         nlohmann::json{{"script", script}, {"args", args}});
    return reply.is_object() ? reply.value("value", nlohmann::json(nullptr)) : nlohmann::json(nullptr);
}

std::string WebDriver::url() {
    auto reply = command("GET", "/session/" + session_id_ + "/url");
    return reply.is_object() && reply["value"].is_string() ? reply["value"].get<std::string>() : "";
}

void WebDriver::navigate(const std::string& url) {
    command("POST", "/session/" + session_id_ + "/url", nlohmann::json{{"url", url}});
}

// The protocol wants a JSON object as the body of a POST, even for a command without parameters.
void WebDriver::refresh() { command("POST", "/session/" + session_id_ + "/refresh", nlohmann::json::object()); }

bool WebDriver::switch_to_frame(const std::optional<std::string>& element_id) {
    // An element is passed as an object with this one key, the same form that find() reads; null
    // selects the top frame.
    const nlohmann::json id =
        element_id ? nlohmann::json{{"element-6066-11e4-a52e-4f735466cecf", *element_id}}
                   : nlohmann::json(nullptr);
    auto reply = command("POST", "/session/" + session_id_ + "/frame", nlohmann::json{{"id", id}});
    return reply.is_object() && reply.contains("value") && reply["value"].is_null();
}

// When nothing matches, "value" is an object holding an error and no "element-" key, so the loop
// finds nothing and the result is empty. The id refers to an element of the current page and goes
// stale once that page is replaced.
std::optional<std::string> WebDriver::find(const std::string& css) {
    auto reply = command("POST", "/session/" + session_id_ + "/element",
                         nlohmann::json{{"using", "css selector"}, {"value", css}});
    if (!reply.is_object() || !reply["value"].is_object()) return std::nullopt;
    for (const auto& [key, value] : reply["value"].items()) {
        if (key.starts_with("element-") && value.is_string()) return value.get<std::string>();
    }
    return std::nullopt;
}

// Success is a null "value", while an error puts an object there. True means that the driver
// performed the click, not that the page has finished reacting to it.
bool WebDriver::click(const std::string& element_id) {
    auto reply = command("POST", "/session/" + session_id_ + "/element/" + element_id + "/click",
                         nlohmann::json::object());
    return reply.is_object() && reply["value"].is_null();
}

std::string WebDriver::text(const std::string& element_id) {
    auto reply = command("GET", "/session/" + session_id_ + "/element/" + element_id + "/text");
    return reply.is_object() && reply["value"].is_string() ? reply["value"].get<std::string>() : "";
}

bool WebDriver::send_keys(const std::string& element_id, const std::string& keys) {
    auto reply = command("POST", "/session/" + session_id_ + "/element/" + element_id + "/value",
                         nlohmann::json{{"text", keys}});
    return reply.is_object() && reply["value"].is_null();
}

}  // namespace halvoran::testing
