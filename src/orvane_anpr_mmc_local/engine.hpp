// The engine object: settings, the llama-server child and its address.
#pragma once
#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/process.hpp"

namespace ov::mmc_local {
namespace py = pybind11;

// The child of an engine that starts its own server. Shared with the registry
// that stops every child at interpreter exit, which holds it weakly.
struct ChildSlot {
    std::mutex mu;  // never taken with the GIL held
    std::optional<proc::Child> child;
    std::atomic<pid_t> pid{-1};  // of the child in `child`, readable without the lock
    pid_t last_pid = -1;         // the child stopped last, and how it ended
    std::optional<int> last_status;
};

// What `_proc` shows of the child: its pid and whether it still runs.
struct ChildView {
    std::weak_ptr<ChildSlot> slot;
    pid_t pid = -1;
    std::optional<int> poll() const;
};

class Engine {
public:
    // Settings as the constructor converted them.
    std::string prompt;
    long long expand10 = 120, target_long = 1280, max_tok = 160, jpeg_q = 90;
    std::string server_url;
    std::optional<long long> port;  // only on an engine that starts its own server
    int child_port = 0;             // the port the last child was told to bind
    bool owns = false;
    std::shared_ptr<ChildSlot> slot = std::make_shared<ChildSlot>();

    ~Engine();

    void construct(py::object self, py::object model_path, py::object mmproj_path,
                   py::object server_url, py::object server_bin, py::object n_gpu_layers,
                   py::object ctx, py::object host, py::object port_, py::object startup_timeout,
                   py::object mmc_expand, py::object target_long_, py::object max_new_tokens,
                   py::object jpeg_quality, py::object sha256_llm, py::object sha256_mmproj,
                   py::object hf_endpoint, py::object allow_download);

    // Starts the child and waits until it answers (or fails).
    void spawn(const std::string &server_bin, const std::string &llm, const std::string &mmproj,
               long long ngl, long long ctx, const std::string &host, long long port,
               double timeout, bool retry_taken_port);
    void wait_ready(double timeout, bool retry_taken_port);
    void close();

    // Per-plate requests.
    py::tuple generate(py::object pil_img);
    py::dict enrich(py::object self, py::object img, py::object anpr_results);
};

// Stops every child still registered (at interpreter exit).
void close_all_children();

// enrich and _generate on the class; _expand_crop, _extract_json, _to_mmc.
void register_request(py::module_ &m, py::class_<Engine> &cls);

// The prompt sent with every crop.
std::string build_prompt();

}  // namespace ov::mmc_local
