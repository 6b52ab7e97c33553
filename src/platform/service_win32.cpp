// The Windows service: the service control manager (SCM) glue, the Event
// Log, and --install / --uninstall.
//
// run_service() offers the process to the SCM.  When the SCM started it,
// ServiceMain reports START_PENDING, makes sure of the settings --install
// makes (an installer registers the service through its own tables, which
// have no failure actions nor event source), runs the body with the
// configuration's directory as the working directory (a service starts in
// System32, where the logs must not go), reports RUNNING from
// notify_ready() and STOPPED when the body returns.  STOP, SHUTDOWN and PRESHUTDOWN call the stop
// function.  exit_now() reports STOPPED too, so a forced exit is never seen
// as a crash.
#include "platform/files.hpp"
#include "platform/output.hpp"
#include "platform/process.hpp"
#include "platform/service_manager.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system_text.hpp"

namespace platform {

namespace {

const wchar_t default_service_name[] = L"weightd";
const wchar_t display_name[] = L"weightd weighing scale";
const wchar_t description[] =
    L"Reads the weighing scale on the serial port named in config.txt and serves its weight over HTTP.";
const std::wstring event_source_parent = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
// The one message of the executable's message table: "%1".
constexpr DWORD event_text_id = 1;
// The SCM's failure actions: restart after 5 s, three times; the count of
// failures is reset after a day without one.
constexpr DWORD restart_delay_ms = 5000;
constexpr DWORD failure_reset_s = 24 * 60 * 60;
// A stop takes well under this (the process ends within a second).
constexpr DWORD stop_wait_hint_ms = 2000;
constexpr DWORD start_wait_hint_ms = 10000;

std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) return L"(text not valid UTF-8)";
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size);
    return out;
}

std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (size <= 0) return "?";
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size, nullptr, nullptr);
    return out;
}

// The service's name, and that of its event source: "weightd", or
// "weightd-NAME" for a second instance (set by ServiceMain from what the
// SCM started).
std::wstring service_name = default_service_name;

// Closes a service handle at the end of a scope.
struct sc_handle {
    SC_HANDLE h;
    explicit sc_handle(SC_HANDLE handle) : h(handle) {}
    ~sc_handle() {
        if (h) ::CloseServiceHandle(h);
    }
    sc_handle(const sc_handle&) = delete;
    sc_handle& operator=(const sc_handle&) = delete;
};

// The event source's registry entry: the messages come from the executable.
LSTATUS register_event_source(const std::wstring& name, const std::wstring& exe) {
    HKEY key = nullptr;
    LSTATUS rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, (event_source_parent + name).c_str(), 0, nullptr,
                                   REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    rc = ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(exe.c_str()),
                          static_cast<DWORD>((exe.size() + 1) * sizeof(wchar_t)));
    if (rc == ERROR_SUCCESS)
        rc =
            ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
    ::RegCloseKey(key);
    return rc;
}

// The settings the SCM's CreateService does not take: the description,
// the failure actions and the delayed start.  Returns NO_ERROR or the code
// of the first that failed (with its name in failed); the refinements a
// system lacks (Wine has neither) are listed in missing.
DWORD configure(SC_HANDLE service, std::vector<std::string>& missing, std::string& failed) {
    SERVICE_DESCRIPTIONW text{const_cast<wchar_t*>(description)};
    // Delayed: a "HostIP" of a network card that comes up late at boot.
    SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
    SC_ACTION restarts[3];
    for (auto& a : restarts) a = SC_ACTION{SC_ACTION_RESTART, restart_delay_ms};
    SERVICE_FAILURE_ACTIONSW actions{};
    actions.dwResetPeriod = failure_reset_s;
    actions.cActions = 3;
    actions.lpsaActions = restarts;
    // A start-up failure reports STOPPED with an error rather than
    // crashing: the failure actions must apply to that too.
    SERVICE_FAILURE_ACTIONS_FLAG on_error{TRUE};
    // Windows has had all four since Vista.  A system without the two
    // refinements (Wine, for one) still gets a working service, and is told.
    struct setting {
        DWORD level;
        void* info;
        const char* what;
        bool optional;
    };
    const setting settings[] = {
        {SERVICE_CONFIG_DESCRIPTION, &text, "the description", false},
        {SERVICE_CONFIG_FAILURE_ACTIONS, &actions, "the failure actions", false},
        {SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed, "the delayed start", true},
        {SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &on_error, "the failure actions on a failed start", true},
    };
    for (const auto& s : settings) {
        if (::ChangeServiceConfig2W(service, s.level, s.info)) continue;
        const DWORD code = ::GetLastError();
        if (s.optional && code == ERROR_INVALID_LEVEL) {
            missing.emplace_back(s.what);
            continue;
        }
        failed = s.what;
        return code;
    }
    return NO_ERROR;
}

// --- the running service ---------------------------------------------------

int (*service_body)() = nullptr;
void (*service_stop)() = nullptr;
// Written by ServiceMain's thread, read once the dispatcher has returned.
std::atomic<int> service_status_code{1};

// The SCM's handle and what was last reported, under one lock: readiness
// (the HTTP thread), the control handler and a forced exit may report at
// the same moment, and STOPPED must stay the last word.
std::mutex report_mutex;
SERVICE_STATUS_HANDLE status_handle = nullptr;
DWORD reported_state = 0;
DWORD checkpoint = 0;

constexpr DWORD accepted_when_running = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;

// With report_mutex held.
void report_locked(DWORD state, int exit_status = 0, DWORD wait_hint = 0) {
    if (!status_handle || reported_state == SERVICE_STOPPED) return;
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = state;
    // No controls while starting or stopping, as the SCM expects.
    s.dwControlsAccepted = state == SERVICE_RUNNING ? accepted_when_running : 0;
    if (state == SERVICE_STOPPED && exit_status != 0) {
        // The process's exit status, so the SCM's failure actions apply.
        s.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        s.dwServiceSpecificExitCode = static_cast<DWORD>(exit_status);
    }
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    s.dwCheckPoint = pending ? ++checkpoint : 0;
    s.dwWaitHint = wait_hint;
    if (::SetServiceStatus(status_handle, &s)) reported_state = state;
}

void report(DWORD state, int exit_status = 0, DWORD wait_hint = 0) {
    std::lock_guard<std::mutex> lock(report_mutex);
    report_locked(state, exit_status, wait_hint);
}

DWORD WINAPI on_control(DWORD control, DWORD, void*, void*) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
        case SERVICE_CONTROL_PRESHUTDOWN:
            report(SERVICE_STOP_PENDING, 0, stop_wait_hint_ms);
            if (service_stop) service_stop();
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
        default: return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

std::filesystem::path service_log_directory;

// What --install sets and an installer's tables cannot: the failure
// actions, the delayed start, the event source.  Applied at every start,
// so a service registered either way ends the same; a failure is said in
// the Event Log and the service runs on.
void make_sure_of_settings() {
    std::string trouble;
    try {
        const std::wstring exe = executable_path().wstring();
        const LSTATUS rc = register_event_source(service_name, exe);
        if (rc != ERROR_SUCCESS) trouble = "cannot register the event source: " + system_text(static_cast<DWORD>(rc));
        sc_handle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        sc_handle service(scm.h ? ::OpenServiceW(scm.h, service_name.c_str(), SERVICE_CHANGE_CONFIG) : nullptr);
        if (!service.h) {
            trouble = "cannot open the service to set its failure actions: " + system_text(::GetLastError());
        } else {
            std::vector<std::string> missing;
            std::string failed;
            if (const DWORD code = configure(service.h, missing, failed); code != NO_ERROR)
                trouble = "cannot set " + failed + ": " + system_text(code);
        }
    } catch (const std::exception& e) {
        trouble = e.what();
    }
    if (!trouble.empty()) report_event(narrow(service_name) + ": " + trouble);
}

void WINAPI service_main(DWORD argc, wchar_t** argv) {
    // Its own process: the name is the one it was started as.
    if (argc > 0 && argv && argv[0] && argv[0][0]) service_name = argv[0];
    {
        std::lock_guard<std::mutex> lock(report_mutex);
        status_handle = ::RegisterServiceCtrlHandlerExW(service_name.c_str(), on_control, nullptr);
        if (!status_handle) {
            service_status_code = 1;
            return;
        }
        report_locked(SERVICE_START_PENDING, 0, start_wait_hint_ms);
    }
    make_sure_of_settings();
    if (!::SetCurrentDirectoryW(service_log_directory.wstring().c_str())) {
        report_event(narrow(service_name) + " did not start: cannot make " + service_log_directory.u8string() +
                     " the working directory: " + system_text(::GetLastError()));
        service_status_code = 1;
    } else {
        service_status_code = service_body();
    }
    report(SERVICE_STOPPED, service_status_code);
    // Nothing is left to do after STOPPED (the manager may end the process
    // at any moment from now on), and the sooner the process is gone the
    // sooner an installer, which replaces or deletes weightd.exe once it
    // reads STOPPED, finds the file free.
    std::fflush(nullptr);
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(service_status_code));
}

// --- installing -------------------------------------------------------------

void say(const std::string& text) { std::printf("weightd: %s\n", text.c_str()); }

int refuse(const std::string& text) {
    error_line("weightd: " + text);
    return 1;
}

std::string why_scm_refused(DWORD code) {
    if (code == ERROR_ACCESS_DENIED)
        return "not allowed to change services: run it from a command prompt opened with \"Run as administrator\"";
    return "cannot reach the service control manager: " + system_text(code);
}

// One argument as CommandLineToArgvW and the C runtime split it back:
// quoted, with the backslashes before a quote (and before the closing one)
// doubled.  Windows paths hold no quotes, but may hold spaces.
std::wstring quoted(const std::wstring& argument) {
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// An instance name makes a service name ("weightd-NAME"), a registry key
// and a folder name: letters, digits, '-' and '_' only, and none of the
// names Windows keeps for devices.
bool acceptable_instance(const std::string& name, std::string& why) {
    if (name.size() > 64) {
        why = "is longer than 64 characters";
        return false;
    }
    for (const char c : name) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) {
            why = "may hold only letters, digits, '-' and '_'";
            return false;
        }
    }
    std::string upper;
    for (const char c : name) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    const bool device = upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" ||
                        (upper.size() == 4 && (upper.rfind("COM", 0) == 0 || upper.rfind("LPT", 0) == 0) &&
                         upper[3] >= '0' && upper[3] <= '9');
    if (device) {
        why = "is a name Windows keeps for a device";
        return false;
    }
    return true;
}

// The service a request is about, or why the name will not do.
bool chosen_service(const extra_request& request, std::wstring& name, std::string& why) {
    if (request.instance.empty()) {
        name = default_service_name;
        return true;
    }
    if (!acceptable_instance(request.instance, why)) {
        why = "the name \"" + request.instance + "\" " + why;
        return false;
    }
    name = std::wstring(default_service_name) + L"-" + wide(request.instance);
    return true;
}

int install(const extra_request& request) {
    std::wstring name;
    std::string why;
    if (!chosen_service(request, name, why)) return refuse("not installed: " + why);
    const std::string shown = narrow(name);
    std::filesystem::path exe;
    std::filesystem::path config = request.config;
    try {
        exe = executable_path();
        // A second instance keeps its configuration and its logs in a
        // folder of its own beside the executable unless told otherwise.
        if (config.empty() && !request.instance.empty())
            config = exe.parent_path() / wide(request.instance) / L"config.txt";
    } catch (const std::exception& e) {
        return refuse(std::string("not installed: ") + e.what());
    }
    sc_handle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (!scm.h) return refuse("not installed: " + why_scm_refused(::GetLastError()));

    // Display names are unique too.
    std::wstring shown_as = display_name;
    if (!request.instance.empty()) shown_as += L" (" + wide(request.instance) + L")";
    // Quoted: a path with spaces ("C:\Program Files\...") must not be split.
    std::wstring command = quoted(exe.wstring());
    if (!config.empty()) command += L" --config " + quoted(config.wstring());
    // No account name: LocalSystem, which may open every COM port and
    // write the logs beside the configuration wherever it is.
    sc_handle service(::CreateServiceW(scm.h, name.c_str(), shown_as.c_str(), SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service.h) {
        const DWORD code = ::GetLastError();
        const std::string again = request.instance.empty() ? "" : " --name " + request.instance;
        if (code == ERROR_SERVICE_EXISTS)
            return refuse("not installed: the service \"" + shown + "\" exists already (weightd.exe --uninstall" +
                          again + " removes it)");
        if (code == ERROR_SERVICE_MARKED_FOR_DELETE)
            return refuse("not installed: the old service \"" + shown +
                          "\" is still being removed; close the Services window and try again");
        if (code == ERROR_ACCESS_DENIED) return refuse("not installed: " + why_scm_refused(code));
        return refuse("not installed: " + system_text(code));
    }

    std::vector<std::string> missing;
    std::string failed;
    if (const DWORD code = configure(service.h, missing, failed); code != NO_ERROR) {
        ::DeleteService(service.h);
        return refuse("not installed: cannot set " + failed + ": " + system_text(code));
    }
    const LSTATUS rc = register_event_source(name, exe.wstring());
    if (rc != ERROR_SUCCESS) {
        ::DeleteService(service.h);
        return refuse("not installed: cannot register the event source \"" + shown +
                      "\": " + system_text(static_cast<DWORD>(rc)));
    }

    say("installed the service \"" + shown + "\" for " + exe.u8string());
    const bool is_delayed = std::find(missing.begin(), missing.end(), "the delayed start") == missing.end();
    say(std::string("  start: automatic") + (is_delayed ? " (delayed)" : "") + " at boot; account: LocalSystem");
    say("  on failure (a crash or a failed start): restart after 5 s, three times; failures forgotten after a day");
    for (const auto& m : missing) say("  this system has no setting for " + m + ": left out");
    if (config.empty()) {
        say("  configuration: config.txt beside weightd.exe");
        say("  logs: serial_log.txt and error_log.txt beside weightd.exe");
    } else {
        // Its folder, and its config.txt from the example, so that there
        // is a file to edit before the first start.
        std::error_code ignored;
        std::filesystem::create_directories(config.parent_path(), ignored);
        const auto example = example_config();
        if (!std::filesystem::exists(config, ignored) && std::filesystem::exists(example, ignored) &&
            ::CopyFileW(example.c_str(), config.c_str(), TRUE))
            say("  made " + config.u8string() + " from config.example.txt: give it its own ComPort and Port");
        say("  configuration: " + config.u8string());
        say("  logs: serial_log.txt and error_log.txt in " + config.parent_path().u8string());
    }
    say("registered the event source \"" + shown + "\" (Windows Logs > Application in Event Viewer)");
    say("start it now with: sc start " + shown);
    std::fflush(stdout);
    return 0;
}

// Asks the service to stop and waits for STOPPED, 10 s at most.  Returns
// NO_ERROR, or why it is not known to be stopped; was_running tells
// whether there was anything to stop.
DWORD stop_and_wait(SC_HANDLE service, bool& was_running) {
    SERVICE_STATUS s{};
    was_running = false;
    if (!::QueryServiceStatus(service, &s)) return ::GetLastError();
    if (s.dwCurrentState == SERVICE_STOPPED) return NO_ERROR;
    was_running = true;
    if (s.dwCurrentState != SERVICE_STOP_PENDING && !::ControlService(service, SERVICE_CONTROL_STOP, &s)) {
        const DWORD code = ::GetLastError();
        if (code != ERROR_SERVICE_NOT_ACTIVE) return code;
    }
    for (int i = 0; i < 100; ++i) {
        if (!::QueryServiceStatus(service, &s)) return ::GetLastError();
        if (s.dwCurrentState == SERVICE_STOPPED) return NO_ERROR;
        ::Sleep(100);
    }
    return ERROR_SERVICE_REQUEST_TIMEOUT;
}

int uninstall(const extra_request& request) {
    std::wstring name;
    std::string why;
    if (!chosen_service(request, name, why)) return refuse("not removed: " + why);
    const std::string shown = narrow(name);
    sc_handle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm.h) return refuse("not removed: " + why_scm_refused(::GetLastError()));
    sc_handle service(::OpenServiceW(scm.h, name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    auto remove_event_source = [&] {
        if (::RegDeleteKeyW(HKEY_LOCAL_MACHINE, (event_source_parent + name).c_str()) == ERROR_SUCCESS)
            say("removed the event source \"" + shown + "\"");
    };
    if (!service.h) {
        const DWORD code = ::GetLastError();
        // Left behind by an earlier removal that was cut short.
        if (code == ERROR_SERVICE_DOES_NOT_EXIST) remove_event_source();
        if (code == ERROR_SERVICE_DOES_NOT_EXIST)
            return refuse("not removed: the service \"" + shown + "\" is not installed");
        if (code == ERROR_ACCESS_DENIED) return refuse("not removed: " + why_scm_refused(code));
        return refuse("not removed: " + system_text(code));
    }
    bool was_running = false;
    if (const DWORD code = stop_and_wait(service.h, was_running); code != NO_ERROR) {
        // Removed all the same: it goes once its process ends.
        refuse("the service did not stop: " + system_text(code) + "; removing it anyway");
    } else if (was_running) {
        say("stopped the service \"" + shown + "\"");
    }
    if (!::DeleteService(service.h)) {
        const DWORD code = ::GetLastError();
        if (code != ERROR_SERVICE_MARKED_FOR_DELETE) return refuse("not removed: " + system_text(code));
    }
    say("removed the service \"" + shown + "\" (its configuration and logs stay)");
    remove_event_source();
    std::fflush(stdout);
    return 0;
}

}  // namespace

std::vector<extra_argument> extra_arguments() {
    return {
        {"--install", "register the Windows service \"weightd\" (as administrator)", install, true, true},
        {"--uninstall", "stop and remove the Windows service \"weightd\"", uninstall, false, true},
    };
}

int run_service(int (*body)(), void (*stop)(), const std::filesystem::path& log_directory) {
    service_body = body;
    service_stop = stop;
    service_log_directory = log_directory;
    // Wine waits some 10 s for the manager's pipe before it says this
    // process is no service; the Windows tests' console runs say so at
    // once with this test-only variable, where no manager is involved.
    if (const char* console = std::getenv("WEIGHTD_TEST_CONSOLE"); console && *console == '1') return body();
    // The name in the table is not looked at for a service of its own
    // process: ServiceMain is told the one it was started as.
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(default_service_name), service_main}, {nullptr, nullptr}};
    if (::StartServiceCtrlDispatcherW(table)) return service_status_code;
    const DWORD code = ::GetLastError();
    // The documented answer when the SCM did not start this process: a
    // console run, or a double click.
    if (code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return body();
    error_line("weightd: cannot run as a service: " + system_text(code));
    return 1;
}

void notify_ready(const std::string&) noexcept {
    std::lock_guard<std::mutex> lock(report_mutex);
    // Only from START_PENDING: a stop may already be under way.
    if (reported_state == SERVICE_START_PENDING) report_locked(SERVICE_RUNNING);
}

void notify_stopping() noexcept {}

// The service manager keeps no status text; the Event Log has the events.
void notify_status(const std::string&) noexcept {}

void report_event(const std::string& text, event_kind kind) noexcept {
    try {
        HANDLE source = ::RegisterEventSourceW(nullptr, service_name.c_str());
        if (!source) return;
        const std::wstring message = wide(text);
        const wchar_t* strings[] = {message.c_str()};
        const WORD type = kind == event_kind::error     ? EVENTLOG_ERROR_TYPE
                          : kind == event_kind::warning ? EVENTLOG_WARNING_TYPE
                                                        : EVENTLOG_INFORMATION_TYPE;
        ::ReportEventW(source, type, 0, event_text_id, nullptr, 1, 0, strings, nullptr);
        ::DeregisterEventSource(source);
    } catch (...) {
        // Out of memory for the text: the log files still have it.
    }
}

void exit_now(int status) noexcept {
    {
        std::lock_guard<std::mutex> lock(report_mutex);
        report_locked(SERVICE_STOPPED, status);
    }
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace platform
