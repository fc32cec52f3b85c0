// The probe against stand-in NVIDIA libraries, one fresh process per scenario
// (the loader reads LD_LIBRARY_PATH only at start-up). Every scenario also
// checks, from what the stand-ins saw, that each context and encoder the
// probe created was destroyed, encoders before their contexts, that both
// libraries were opened lazily and kept out of the host's global scope, and
// that they were closed again before the probe returned, the encode library
// first. A scenario in which a library must be missing runs where the
// machine's own NVIDIA libraries are hidden (hide-system-nvidia), and is
// skipped, saying why, where they exist and cannot be hidden.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace {

// When skipped is set the other two members stay empty, so a caller has to test it before looking
// up values.
struct Outcome {
  std::map<std::string, std::string> values; // "record.*" and "report.*"
  std::vector<std::string> events;           // what the stand-ins saw, in order
  std::string skipped;                       // why the case cannot run here, if it cannot
};

// hide-system-nvidia's answer when the machine's copies cannot be hidden.
constexpr int CANNOT_HIDE_SYSTEM_COPIES = 77;

// With both stand-ins on LD_LIBRARY_PATH the loader never looks further.
bool finds_both_stand_ins(const std::vector<std::string>& library_variants) {
  const auto has = [&](const char* prefix) {
    return std::any_of(library_variants.begin(), library_variants.end(),
                       [&](const std::string& v) { return v.rfind(prefix, 0) == 0; });
  };
  return has("cuda") && has("encode");
}

// Runs the probe runner with the given library directories and variables.
Outcome run_probe(const std::vector<std::string>& library_variants,
                  const std::vector<std::pair<std::string, std::string>>& variables) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Settings inherited from the caller's shell would change a scenario's outcome. Dropping them
    // here also means that the entries appended below are not shadowed by an earlier one of the
    // same name.
    if (entry.rfind("LD_LIBRARY_PATH=", 0) == 0 || entry.rfind("QUORVI_FAKE_", 0) == 0) continue;
    env.push_back(entry);
  }
  std::string path;
  for (const auto& variant : library_variants) {
    path += (path.empty() ? "" : ":") + std::string(QUORVI_FAKE_NVIDIA_DIR) + "/" + variant;
  }
  // An empty directory list still gets a path, so nothing of the caller's
  // environment decides which libraries the probe finds.
  env.push_back("LD_LIBRARY_PATH=" + (path.empty() ? std::string(QUORVI_FAKE_NVIDIA_DIR) + "/none" : path));
  env.push_back("QUORVI_FAKE_NVIDIA_EVENT_FD=1");
  for (const auto& [name, value] : variables) env.push_back(name + "=" + value);

  // These pointers refer to the strings held in env, so env must not be changed or destroyed until
  // the child has been started. The list has to end with a null pointer for execve.
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Arrays and not string literals, because execve takes pointers to non-const characters.
  char shell[] = "/bin/sh";
  char hider[] = QUORVI_HIDE_SYSTEM_NVIDIA;
  char runner[] = QUORVI_PROBE_RUNNER;
  char* direct[] = {runner, nullptr};
  char* hidden[] = {shell, hider, runner, nullptr};
  char** const argv = finds_both_stand_ins(library_variants) ? direct : hidden;

  int pipe_fds[2];
  // Both pipe ends close themselves on exec. The copy made by dup2 does not inherit that flag, so
  // the started program keeps the pipe only as its standard output.
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  // Arguments and environment are complete before the fork, so the child merely redirects its
  // output and executes. If the exec fails it leaves with status 127 through _exit, without
  // running the test process's exit handlers or flushing its buffers.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // The parent has closed its own write end by now; otherwise the loop below would never see the
  // end of the stream.
  std::string output;
  char buffer[4096];
  // The output is drained before the child is waited for. Waiting first could hang both processes,
  // since a child that fills the pipe blocks until somebody reads.
  for (;;) {
    // A read interrupted by a signal is repeated; the end of the stream or any other error ends
    // the loop.
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  // Reaps the child, so no zombie is left behind for each scenario, and fetches the status judged
  // below.
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  Outcome outcome;
  // Status 77 means "skip" only when the script was used; from a direct run it counts as a
  // failure. What the script printed becomes the reason shown for the skip.
  if (argv == hidden && WIFEXITED(status) && WEXITSTATUS(status) == CANNOT_HIDE_SYSTEM_COPIES) {
    outcome.skipped = output;
    return outcome;
  }
  // Not fatal, so the output is still parsed and the caller can show the events that led up to the
  // failure.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "runner status " << status << "\n" << output;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (line.rfind("record.", 0) == 0 || line.rfind("report.", 0) == 0) {
      // Split at the first equals sign, so a value may contain further ones. The line
      // "record.device_count=1" is stored as "1" under "record.device_count".
      outcome.values[line.substr(0, eq)] = line.substr(eq + 1);
    } else {
      // Whatever is neither record nor report counts as an event, including the "dlopen" and
      // "probe_returned" lines that the clean-up checks rely on.
      outcome.events.push_back(line);
    }
  }
  return outcome;
}

// The order matters: flags() takes a prefix of this list to express how far the probe got, and the
// expected text is compared with the record literally.
const std::vector<std::string> STEP_FLAGS = {
    "cuda_library_loaded", "encode_library_loaded", "max_version_entry_found",
    "driver_version_supported", "function_list_loaded", "cuda_initialized",
    "device_acquired", "context_created", "session_opened"};

// The first `n` step flags (they are set in this order), plus any extras.
std::string flags(size_t n, const std::vector<std::string>& extra = {}) {
  // The count must not exceed the length of STEP_FLAGS, since the index is unchecked. For example,
  // flags(2) gives "cuda_library_loaded,encode_library_loaded", and flags(0) with no extras gives
  // an empty text.
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (out.empty() ? "" : ",") + STEP_FLAGS[i];
  for (const auto& e : extra) out += (out.empty() ? "" : ",") + e;
  return out;
}

// The reason expected when the walk ends before any session was tried, except for an outdated
// driver or a device count of zero, which have reasons of their own.
const char* const MISSING_PREREQ = "runtime_prerequisite_missing";
// Reports name the second codec "h265", while the record's flag for it is "hevc_supported"; the
// expectations have to keep the two spellings apart.
const char* const BOTH_CODECS_DETAIL =
    "libcuda.so.1 and libnvidia-encode.so.1 can open an NVENC encode session for h264, h265; native zero-copy "
    "inputs: dmabuf";
const char* const HEVC_DETAIL =
    "libcuda.so.1 and libnvidia-encode.so.1 can open an NVENC encode session for h265; native zero-copy inputs: "
    "dmabuf";

// One row of the table: what to run, followed by what the record, the report and the events must
// show. Numbers are kept as text because they are compared with printed output, where "absent"
// stands for a value that was never set. The two event lists have defaults, so a row may end after
// the codecs.
struct Scenario {
  const char* name;
  std::vector<std::string> libraries;
  std::vector<std::pair<std::string, std::string>> variables;
  std::string flags;
  std::string device_count;
  // Result of the most recent attempt to open a session, so it reads "0" after a success and
  // "absent" when no attempt was made.
  std::string last_open_status;
  std::string devices_checked;
  // Counts sessions with a usable handle, so it can be lower than devices_checked: two refused
  // devices give 2 checked and 0 opened.
  std::string sessions_opened;
  std::string reason;  // "absent" when available
  std::string detail;
  std::string codecs;  // comma-joined
  std::vector<std::string> required_events = {};  // must appear, in this order
  std::vector<std::string> forbidden_events = {}; // must not appear
};

// GoogleTest finds this by argument-dependent lookup and prints the name where it would otherwise
// dump the bytes of the structure.
void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.name; }

// Rows roughly follow the probe's steps, each stopping it a little further on, and end with
// fallbacks and walks over several devices. flags() reads STEP_FLAGS while this table is
// initialised, so that list must stay defined above it. In fewer_written_than_count the device
// offers other+hevc but claims one written entry, so HEVC must not be reported. In
// walk_stops_at_first_device_with_codec the second of three devices offers HEVC, hence 2 devices
// checked and no "dev_get 2".
const std::vector<Scenario> SCENARIOS = {
    {"driver_missing", {"encode"}, {}, "", "absent", "absent", "0", "0", MISSING_PREREQ,
     "missing libcuda.so.1, libnvidia-encode.so.1", "", {}, {"encode_load"}},
    {"encode_library_missing", {"cuda"}, {}, flags(1), "absent", "absent", "0", "0", MISSING_PREREQ,
     "missing libnvidia-encode.so.1, cuInit", "", {"cuda_load", "cuda_unload"}, {"cu_init"}},
    {"max_version_entry_missing", {"cuda", "encode_no_max_version"}, {}, flags(2), "absent", "absent", "0", "0",
     MISSING_PREREQ, "missing NvEncodeAPIGetMaxSupportedVersion, NvEncodeAPICreateInstance, cuInit", "", {},
     {"create_instance", "cu_init"}},
    {"outdated_driver_0xBF", {"cuda", "encode"}, {{"QUORVI_FAKE_NVENC_MAX_VERSION", "0xBF"}}, flags(3), "absent",
     "absent", "0", "0", "outdated_driver",
     "missing NVENC driver support for the compiled SDK version, NvEncodeAPICreateInstance, cuInit", "",
     {"max_version"}, {"create_instance", "cu_init"}},
    {"max_version_call_fails", {"cuda", "encode"}, {{"QUORVI_FAKE_NVENC_MAX_VERSION_STATUS", "15"}}, flags(3),
     "absent", "absent", "0", "0", "outdated_driver",
     "missing NVENC driver support for the compiled SDK version, NvEncodeAPICreateInstance, cuInit", "", {},
     {"create_instance"}},
    {"create_instance_missing", {"cuda", "encode_no_create_instance"}, {}, flags(4), "absent", "absent", "0", "0",
     MISSING_PREREQ, "missing NvEncodeAPICreateInstance, cuInit", "", {}, {"cu_init"}},
    {"create_instance_fails", {"cuda", "encode"}, {{"QUORVI_FAKE_NVENC_CREATE_STATUS", "15"}}, flags(4), "absent",
     "absent", "0", "0", MISSING_PREREQ, "missing NvEncodeAPICreateInstance, cuInit", "", {"create_instance"},
     {"cu_init"}},
    {"cuinit_missing", {"cuda_no_init", "encode"}, {}, flags(5), "absent", "absent", "0", "0", MISSING_PREREQ,
     "missing cuInit", "", {}, {"dev_count"}},
    {"cuinit_fails", {"cuda", "encode"}, {{"QUORVI_FAKE_CUDA_INIT_STATUS", "100"}}, flags(5), "absent", "absent",
     "0", "0", MISSING_PREREQ, "missing cuInit", "", {"cu_init 0"}, {"dev_count"}},
    {"no_devices", {"cuda", "encode"}, {{"QUORVI_FAKE_CUDA_COUNT", "0"}}, flags(6), "0", "absent", "0", "0",
     "no_devices", "missing CUDA devices, CUDA device", "", {"dev_count"}, {"dev_get 0"}},
    {"negative_device_count", {"cuda", "encode"}, {{"QUORVI_FAKE_CUDA_COUNT", "-1"}}, flags(6), "-1", "absent", "0",
     "0", MISSING_PREREQ, "missing CUDA device", "", {}, {"dev_get 0"}},
    {"device_count_fails", {"cuda", "encode"}, {{"QUORVI_FAKE_CUDA_COUNT_STATUS", "3"}}, flags(6), "absent",
     "absent", "0", "0", MISSING_PREREQ, "missing CUDA device", "", {"dev_count"}, {"dev_get 0"}},
    {"no_context_entry_points", {"cuda_no_ctx_create", "encode"}, {}, flags(6), "1", "absent", "0", "0",
     MISSING_PREREQ, "missing CUDA device", "", {}, {"dev_get 0"}},
    {"open_session_member_null", {"cuda", "encode"}, {{"QUORVI_FAKE_NVENC_NULL_MEMBERS", "open"}}, flags(6), "1",
     "absent", "0", "0", MISSING_PREREQ, "missing CUDA device", "", {}, {"dev_get 0"}},
    {"destroy_member_null", {"cuda", "encode"}, {{"QUORVI_FAKE_NVENC_NULL_MEMBERS", "destroy"}}, flags(6), "1",
     "absent", "0", "0", MISSING_PREREQ, "missing CUDA device", "", {}, {"dev_get 0"}},
    {"context_create_fails", {"cuda", "encode"}, {{"QUORVI_FAKE_CUDA_DEVICES", "ctx=2"}}, flags(7), "1", "absent",
     "0", "0", MISSING_PREREQ, "missing CUDA context", "", {"ctx_create_failed 0"}, {"enc_open_call 0 0"}},
    {"context_create_returns_null", {"cuda", "encode"}, {{"QUORVI_FAKE_CUDA_DEVICES", "ctxnull"}}, flags(7), "1",
     "absent", "0", "0", MISSING_PREREQ, "missing CUDA context", "", {"ctx_create_null 0"}, {}},
    {"two_devices_without_session", {"cuda", "encode"},
     {{"QUORVI_FAKE_CUDA_COUNT", "2"}, {"QUORVI_FAKE_NVENC_DEVICES", "open=10;open=2"}}, flags(8), "2", "2", "2",
     "0", "no_supported_devices",
     "missing NVENC encode session (checked 2 CUDA devices; last status NV_ENC_ERR_UNSUPPORTED_DEVICE (2))", "",
     {"enc_open_call 0 10", "ctx_destroy 0 v2", "enc_open_call 1 2", "ctx_destroy 1 v2"}},
    {"one_device_checked", {"cuda", "encode"}, {{"QUORVI_FAKE_NVENC_DEVICES", "open=8"}}, flags(8), "1", "8", "1",
     "0", "no_supported_devices",
     "missing NVENC encode session (checked 1 CUDA device; last status NV_ENC_ERR_INVALID_PARAM (8))", ""},
    {"last_status_name_26", {"cuda", "encode"}, {{"QUORVI_FAKE_NVENC_DEVICES", "open=26"}}, flags(8), "1", "26",
     "1", "0", "no_supported_devices",
     "missing NVENC encode session (checked 1 CUDA device; last status NV_ENC_ERR_NEED_MORE_OUTPUT (26))", ""},
    {"unknown_status_27", {"cuda", "encode"}, {{"QUORVI_FAKE_NVENC_DEVICES", "open=27"}}, flags(8), "1", "27", "1",
     "0", "no_supported_devices",
     "missing NVENC encode session (checked 1 CUDA device; last status NV_ENC_ERR_UNKNOWN (27))", ""},
    {"unknown_negative_status", {"cuda", "encode"}, {{"QUORVI_FAKE_NVENC_DEVICES", "open=-5"}}, flags(8), "1", "-5",
     "1", "0", "no_supported_devices",
     "missing NVENC encode session (checked 1 CUDA device; last status NV_ENC_ERR_UNKNOWN (-5))", ""},
    {"session_success_with_null_handle", {"cuda", "encode"}, {{"QUORVI_FAKE_NVENC_DEVICES", "null"}}, flags(8), "1",
     "0", "1", "0", "no_supported_devices",
     "missing NVENC encode session (checked 1 CUDA device; last status NV_ENC_SUCCESS (0))", "", {},
     {"enc_open 0"}},
    {"guid_count_fails", {"cuda", "encode"}, {{"QUORVI_FAKE_NVENC_DEVICES", "count=8"}}, flags(9), "1", "0", "1", "1",
     "no_supported_codecs", "missing NVENC encode GUID query", "", {"guid_count 0", "enc_destroy 0"},
     {"guid_list 0"}},
    {"guid_list_fails", {"cuda", "encode"}, {{"QUORVI_FAKE_NVENC_DEVICES", "list=8"}}, flags(9), "1", "0", "1", "1",
     "no_supported_codecs", "missing NVENC encode GUID query", "", {"guid_list 0", "enc_destroy 0"}},
    {"guid_count_zero", {"cuda", "encode"}, {{"QUORVI_FAKE_NVENC_DEVICES", "guids="}}, flags(9), "1", "0", "1", "1",
     "no_supported_codecs", "missing NVENC encode GUID query", "", {"guid_count 0"}, {"guid_list 0"}},
    {"guid_members_null", {"cuda", "encode"}, {{"QUORVI_FAKE_NVENC_NULL_MEMBERS", "guid_list"}}, flags(9), "1", "0",
     "1", "1", "no_supported_codecs", "missing NVENC encode GUID query", "", {"enc_destroy 0"}, {"guid_count 0"}},
    {"neither_codec", {"cuda", "encode"}, {{"QUORVI_FAKE_NVENC_DEVICES", "guids=near1+near2+near3+near4+other"}},
     flags(9, {"guid_query_succeeded"}), "1", "0", "1", "1", "no_supported_codecs",
     "missing NVENC H264/H265 encode GUID", ""},
    {"fewer_written_than_count", {"cuda", "encode"}, {{"QUORVI_FAKE_NVENC_DEVICES", "guids=other+hevc,written=1"}},
     flags(9, {"guid_query_succeeded"}), "1", "0", "1", "1", "no_supported_codecs",
     "missing NVENC H264/H265 encode GUID", ""},
    {"over_reported_written_count", {"cuda", "encode"}, {{"QUORVI_FAKE_NVENC_DEVICES", "guids=hevc,written=4096"}},
     flags(9, {"guid_query_succeeded", "hevc_supported"}), "1", "0", "1", "1", "absent", HEVC_DETAIL, "h265"},
    {"hevc_only", {"cuda", "encode"}, {{"QUORVI_FAKE_NVENC_DEVICES", "guids=other+hevc"}},
     flags(9, {"guid_query_succeeded", "hevc_supported"}), "1", "0", "1", "1", "absent", HEVC_DETAIL, "h265"},
    {"both_codecs_at_minimum_version", {"cuda", "encode"}, {{"QUORVI_FAKE_NVENC_MAX_VERSION", "0xC0"}},
     flags(9, {"guid_query_succeeded", "h264_supported", "hevc_supported"}), "1", "0", "1", "1", "absent",
     BOTH_CODECS_DETAIL, "h264,h265",
     {"max_version", "create_instance", "cu_init 0", "dev_count", "dev_get 0", "ctx_create 0 v2", "enc_open 0",
      "guid_count 0", "guid_list 0", "enc_destroy 0", "ctx_destroy 0 v2", "encode_unload", "cuda_unload"}},
    {"walk_stops_at_first_device_with_codec", {"cuda", "encode"},
     {{"QUORVI_FAKE_CUDA_COUNT", "3"}, {"QUORVI_FAKE_NVENC_DEVICES", "guids=other;guids=hevc;guids=h264"}},
     flags(9, {"guid_query_succeeded", "hevc_supported"}), "3", "0", "2", "2", "absent", HEVC_DETAIL, "h265",
     {"ctx_destroy 0 v2", "ctx_destroy 1 v2"}, {"dev_get 2"}},
    {"legacy_context_entry_point", {"cuda_no_ctx_create_v2", "encode"}, {},
     flags(9, {"guid_query_succeeded", "h264_supported", "hevc_supported"}), "1", "0", "1", "1", "absent",
     BOTH_CODECS_DETAIL, "h264,h265", {"ctx_create 0 legacy", "ctx_destroy 0 v2"}},
    {"legacy_context_destroy_entry_point", {"cuda_no_ctx_destroy_v2", "encode"}, {},
     flags(9, {"guid_query_succeeded", "h264_supported", "hevc_supported"}), "1", "0", "1", "1", "absent",
     BOTH_CODECS_DETAIL, "h264,h265", {"ctx_create 0 v2", "enc_destroy 0", "ctx_destroy 0 legacy"}},
    {"no_context_destroy_entry_points", {"cuda_no_ctx_destroy", "encode"}, {}, flags(6), "1", "absent", "0", "0",
     MISSING_PREREQ, "missing CUDA device", "", {"dev_count"}, {"dev_get 0"}},
    {"device_get_failure_moves_on", {"cuda", "encode"},
     {{"QUORVI_FAKE_CUDA_COUNT", "2"}, {"QUORVI_FAKE_CUDA_DEVICES", "get=101;"}},
     flags(9, {"guid_query_succeeded", "h264_supported", "hevc_supported"}), "2", "0", "1", "1", "absent",
     BOTH_CODECS_DETAIL, "h264,h265", {"dev_get 0", "dev_get 1", "ctx_create 1 v2"}, {"ctx_create 0 v2"}},
    {"context_failure_moves_on", {"cuda", "encode"},
     {{"QUORVI_FAKE_CUDA_COUNT", "2"}, {"QUORVI_FAKE_CUDA_DEVICES", "ctx=2;"},
      {"QUORVI_FAKE_NVENC_DEVICES", ";guids=h264"}},
     flags(9, {"guid_query_succeeded", "h264_supported"}), "2", "0", "1", "1", "absent",
     "libcuda.so.1 and libnvidia-encode.so.1 can open an NVENC encode session for h264; native zero-copy inputs: "
     "dmabuf",
     "h264", {"ctx_create_failed 0", "ctx_create 1 v2"}},
};

// Compares whole lines, so "enc_open 0" does not count "enc_open_call 0 0".
size_t count_of(const std::vector<std::string>& events, const std::string& event) {
  return static_cast<size_t>(std::count(events.begin(), events.end(), event));
}

// Position of the first match, or -1 when the event never happened. The result is signed so that
// callers can test for the missing case.
ptrdiff_t index_of(const std::vector<std::string>& events, const std::string& event) {
  const auto it = std::find(events.begin(), events.end(), event);
  return it == events.end() ? -1 : it - events.begin();
}

// One indented line per event, for the trace shown with a failed expectation.
std::string dump(const std::vector<std::string>& events) {
  std::string out;
  for (const auto& e : events) out += "  " + e + "\n";
  return out;
}

// Applies to every scenario that ran, whether or not the probe found an encoder. It balances
// creations against destructions, compares library loads with the record's flags, and requires the
// closing events to be the last ones before the return.
void expect_everything_released(const Outcome& outcome) {
  const auto& events = outcome.events;
  for (const auto& e : events) {
    EXPECT_NE(e.rfind("error", 0), 0u) << e;
  }

  // Per device: contexts created == destroyed, encoders opened == destroyed,
  // each encoder gone before its context.
  for (int ordinal = 0; ordinal < 8; ++ordinal) {
    // Eight ordinals leave room to spare: the largest device count in the table is 3. A scenario
    // with more than eight devices would need a higher limit.
    const std::string n = std::to_string(ordinal);
    // Both spellings are added up because creation and destruction may use different entry points:
    // without cuCtxCreate_v2 the pair is "ctx_create 0 legacy" and "ctx_destroy 0 v2".
    const size_t created = count_of(events, "ctx_create " + n + " v2") + count_of(events, "ctx_create " + n + " legacy");
    const size_t destroyed = count_of(events, "ctx_destroy " + n + " v2") + count_of(events, "ctx_destroy " + n + " legacy");
    EXPECT_EQ(created, destroyed) << "contexts of device " << n;
    // Equal counts alone would also accept a context created and destroyed twice on one device.
    EXPECT_LE(created, 1u) << "device " << n << " got more than one context";
    // "enc_open" is logged only when a handle was handed out, so refused sessions and null handles
    // expect no destruction.
    EXPECT_EQ(count_of(events, "enc_open " + n), count_of(events, "enc_destroy " + n)) << "encoders of device " << n;
  }

  // The flags are one comma-joined text, so a name is searched for inside it. A record without
  // that entry makes at() throw, which fails the test.
  const bool cuda_loaded = outcome.values.at("record.flags").find("cuda_library_loaded") != std::string::npos;
  const bool encode_loaded = outcome.values.at("record.flags").find("encode_library_loaded") != std::string::npos;
  // The load and unload events come from the libraries themselves, so they confirm independently
  // what the record claims. A count of one also rules out a library being closed and loaded again.
  EXPECT_EQ(count_of(events, "cuda_load"), cuda_loaded ? 1u : 0u);
  EXPECT_EQ(count_of(events, "cuda_unload"), cuda_loaded ? 1u : 0u);
  EXPECT_EQ(count_of(events, "encode_load"), encode_loaded ? 1u : 0u);
  EXPECT_EQ(count_of(events, "encode_unload"), encode_loaded ? 1u : 0u);
  if (cuda_loaded && encode_loaded) {
    // The encode library has to go first, since its encoders refer to contexts that live in the
    // CUDA library.
    EXPECT_LT(index_of(events, "encode_unload"), index_of(events, "cuda_unload"));
  }

  // Lazy binding, local scope, and nothing else: the driver's names must
  // never become visible to the host. The encode library is tried only once
  // the CUDA library is open.
  std::ostringstream mode;
  // RTLD_LOCAL is zero on glibc, so lazy binding with local scope is the bare RTLD_LAZY value. The
  // event lines are compared whole, and any additional flag would change the printed number and
  // fail the match.
  mode << " mode=0x" << std::hex << RTLD_LAZY;
  const std::string loaded = mode.str();
  // Exactly one attempt is expected even when the library is missing, in which case the line ends
  // in " failed".
  EXPECT_EQ(count_of(events, "dlopen libcuda.so.1" + loaded + (cuda_loaded ? "" : " failed")), 1u);
  EXPECT_EQ(count_of(events, "dlopen libnvidia-encode.so.1" + loaded + (encode_loaded ? "" : " failed")),
            cuda_loaded ? 1u : 0u);
  for (const auto& e : events) {
    if (e.rfind("dlopen ", 0) == 0) {
      EXPECT_EQ(e.find(" global="), std::string::npos) << e;
    }
  }

  // Both libraries are gone by the time the probe returns, the CUDA library
  // last of all; a handle left open would only be closed at exit, after
  // "probe_returned".
  const ptrdiff_t returned = index_of(events, "probe_returned");
  // Fatal, because the position is used as an index further down; it leaves this function only.
  ASSERT_GE(returned, 0);
  // The first "probe_returned" has to be the last event of all, which also rules out a second one.
  EXPECT_EQ(returned, static_cast<ptrdiff_t>(events.size()) - 1) << "events after the probe returned";
  if (cuda_loaded) {
    EXPECT_EQ(events[static_cast<size_t>(returned - 1)], "cuda_unload");
  }
}

// Has no set-up of its own: the state of a scenario lives in its child process, so nothing carries
// over from one case to the next.
class ProbeScenario : public ::testing::TestWithParam<Scenario> {};

// Compares the record first, then the report built from it, then the events. Most expectations are
// not fatal, so one run shows all the differences of a scenario together.
TEST_P(ProbeScenario, RecordReportAndCleanUp) {
  const Scenario& s = GetParam();
  const Outcome outcome = run_probe(s.libraries, s.variables);
  // Must come before any lookup, as a skipped outcome has no values. GTEST_SKIP also returns from
  // the test.
  if (!outcome.skipped.empty()) {
    GTEST_SKIP() << outcome.skipped;
  }
  const auto& v = outcome.values;
  // Attaches the event list to every failure below, including those raised inside
  // expect_everything_released.
  SCOPED_TRACE("events:\n" + dump(outcome.events));
  // Fatal, because without a report the at() lookups below would throw instead of explaining what
  // went wrong.
  ASSERT_EQ(v.count("report.detail"), 1u) << "runner printed no report";

  EXPECT_EQ(v.at("record.flags"), s.flags);
  EXPECT_EQ(v.at("record.device_count"), s.device_count);
  EXPECT_EQ(v.at("record.last_open_status"), s.last_open_status);
  EXPECT_EQ(v.at("record.devices_checked"), s.devices_checked);
  EXPECT_EQ(v.at("record.sessions_opened"), s.sessions_opened);

  // A missing reason is the sign of success, and the availability, runtime, zero-copy, backend and
  // input fields all follow from it. A row therefore needs to spell out only reason, detail and
  // codecs.
  const bool available = s.reason == "absent";
  EXPECT_EQ(v.at("report.available"), available ? "true" : "false");
  EXPECT_EQ(v.at("report.runtime"), available ? "true" : "false");
  EXPECT_EQ(v.at("report.zero_copy"), available ? "true" : "false");
  // Expected in failing scenarios too: it does not depend on what the probe finds at run time.
  EXPECT_EQ(v.at("report.compiled"), "true");
  EXPECT_EQ(v.at("report.backend"), available ? "nvenc" : "none");
  EXPECT_EQ(v.at("report.codecs"), s.codecs);
  EXPECT_EQ(v.at("report.native_inputs"), available ? "dmabuf" : "");
  EXPECT_EQ(v.at("report.reason"), s.reason);
  EXPECT_EQ(v.at("report.detail"), s.detail);

  // Index of the last event matched. Starting at -1 makes the first search begin at index 0.
  ptrdiff_t after = -1;
  for (const auto& wanted : s.required_events) {
    // Each search starts behind the previous match, so the order is enforced while other events
    // may lie in between. After a match at index 4 the next search begins at 5. A missing event
    // leaves the position unchanged, so the remaining ones are still looked for.
    const auto it = std::find(outcome.events.begin() + (after + 1), outcome.events.end(), wanted);
    EXPECT_NE(it, outcome.events.end()) << "missing (in order): " << wanted;
    if (it != outcome.events.end()) after = it - outcome.events.begin();
  }
  // Forbidden events are searched for in the whole list, regardless of position; they show that
  // the probe stopped where it should and did not go on to a later step.
  for (const auto& unwanted : s.forbidden_events) EXPECT_EQ(count_of(outcome.events, unwanted), 0u) << unwanted;

  // Reached even when expectations above have failed, so a leak is reported along with a wrong
  // record.
  expect_everything_released(outcome);
}

// The scenario's name becomes part of the test's name, so it must be unique and consist of
// letters, digits and underscores; GoogleTest rejects anything else.
INSTANTIATE_TEST_SUITE_P(Scenarios, ProbeScenario, ::testing::ValuesIn(SCENARIOS),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

} // namespace
