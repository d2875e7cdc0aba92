/*
 * Wires the session backend to a simulated machine and puts a logging handler in front of the
 * watched tools and scripts. Each handler adds a line to runs_ and then calls the built-in one, so
 * the machine behaves as before while the log grows. Tests read the log with runs_of, change a
 * tool's answer with edit_tool and plant failures with arm. SetUp calls the base class first,
 * because everything else is built on sim().
 */
#pragma once
// A simulated machine for the session experiments: the session backend with its own launcher
// (waiting moves the machine's clock), and a log of every powercfg and bcdedit run and every
// PowerShell helper the code under test started, so that a test can say what reached Windows.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell_machine.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/platform/sim/sim_elevated_scripts.hpp"
#include "velqora/platform/sim/sim_scripts.hpp"
#include "velqora/platform/sim/tools.hpp"
#include "velqora/services/recovery/session_backend.hpp"
#include "velqora/services/shell/writer_tracking.hpp"

namespace velqora::testing {

// The sentence of the AdjustmentError `body` throws, or "<no error>".
inline std::string refusal_of(const std::function<void()>& body) {
    // Only an AdjustmentError becomes text; another exception passes through to the caller.
    try {
        body();
    } catch (const AdjustmentError& e) {
        return e.what();
    }
    return "<no error>";
}

class ExperimentsMachine : public ShellMachine {
protected:
    static constexpr const char* DATA = "C:\\VelqoraDados";
    static constexpr const char* POWER_KEY = "SYSTEM\\CurrentControlSet\\Control\\Power";

    void SetUp() override {
        ShellMachine::SetUp();
        sim().fs().create_directories(DATA);
        // native_ takes the tracking and the elevated scripts by reference, so both are built
        // before it.
        tracking_ = std::make_unique<services::WriterTracking>(sim(), DATA);
        elevated_ = std::make_unique<platform::sim::SimElevatedScripts>(
            sim(), platform::sim::SimElevatedScripts::advance_clock_of(sim()));
        native_ = std::make_unique<services::session_backend::Native>(sim(), *elevated_, *tracking_);
        // The watchers go in after native_ is built, so the log leaves out whatever its
        // construction may run.
        for (const char* tool : {"powercfg.exe", "bcdedit.exe"}) watch_tool(tool);
        for (const char* script : {"machine_experiments.display_controllers", "machine_experiments.network_adapter",
                                   "machine_experiments.active_interfaces", "machine_experiments.page_files",
                                   "machine_experiments.page_files_write", "session_tweaks.registry_write",
                                   "session_tweaks.system_disk"}) {
            watch_script(script);
        }
    }
    void TearDown() override {
        // Released before the base class tears down, because it was built on sim().
        native_.reset();
        ShellMachine::TearDown();
    }

    services::session_backend::Native& native() { return *native_; }
    services::machine_experiments::NativeExperiments& experiments() { return native_->experiments(); }

    // What ran, in order: "powercfg.exe /qh <plan>", "script:machine_experiments.page_files"...
    std::vector<std::string> runs_;
    // Matches at the start of the line only: "script:" picks the PowerShell helpers, "powercfg.exe
    // /qh" the runs of that one switch, and an empty prefix everything.
    std::vector<std::string> runs_of(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& r : runs_) {
            if (r.rfind(prefix, 0) == 0) out.push_back(r);
        }
        return out;
    }

    // Replaces a tool's answer; `edit` gets the built-in answer and may change it.
    void edit_tool(const std::string& tool, std::function<void(const platform::SpawnRequest&, platform::SpawnResult&)> edit) {
        // The name must be that of a built-in tool, since the pointer is dereferenced on each run.
        const platform::sim::ToolHandler* builtin = platform::sim::builtin_tools().find(tool);
        // Calls the built-in tool directly, not the handler installed before, so a second edit of
        // the same tool drops the first and does not build on it. The run is logged before the
        // tool answers.
        sim().add_tool(tool, [this, tool, builtin, edit](platform::sim::SimContext& c, const platform::SpawnRequest& r) {
            record(tool, r.arguments);
            platform::SpawnResult out = (*builtin)(c, r);
            edit(r, out);
            return out;
        });
    }

    Json state() { return sim().read_state(); }
    void change(const std::function<void(Json&)>& edit) {
        sim().update_state([&](Json& s) {
            edit(s);
            return true;
        });
    }
    // Reads the 64-bit view of HKLM into one comparable value: a string value gives its text,
    // other types their number, and a failed read the name of its status. A DWORD of 1 therefore
    // compares equal to 1, and a missing value to a status name.
    Json reg(const std::string& path, const std::string& name) {
        const auto r = sim().registry().get(platform::Hive::hklm, platform::RegView::key64, path, name);
        if (!r.ok()) return Json(platform::reg_status_name(r.status));
        if (r.value.type == platform::RegType::sz) return Json(r.value.text);
        return Json(r.value.number);
    }
    // A failed ASSERT leaves this helper only; the calling test is marked failed but goes on.
    void set_dword(const std::string& path, const std::string& name, std::uint32_t value) {
        ASSERT_EQ(sim().registry().set(platform::Hive::hklm, platform::RegView::key64, path, name,
                                       platform::RegValue::dword(value)),
                  platform::RegStatus::ok);
    }
    void remove_value(const std::string& path, const std::string& name) {
        // Already missing is as good as removed.
        const auto status = sim().registry().remove_value(platform::Hive::hklm, platform::RegView::key64, path, name);
        ASSERT_NE(status, platform::RegStatus::access_denied);
        ASSERT_NE(status, platform::RegStatus::error);
    }
    // Logs every run of the script as "script:<name>" and carries it out as the machine does.
    void watch_script(const std::string& name) {
        const platform::sim::ScriptHandler* builtin = platform::sim::builtin_scripts().find(name);
        // Stops before a handler that would dereference a null pointer is installed.
        ASSERT_NE(builtin, nullptr) << name;
        sim().add_script(name, [this, name, builtin](platform::sim::SimContext& c, const platform::ScriptRequest& r) {
            runs_.push_back("script:" + name);
            return (*builtin)(c, r);
        });
    }
    void arm(const std::string& kind, const std::string& target, const std::string& op = {}, Json value = Json()) {
        platform::sim::Fault f;
        f.kind = kind;
        f.target = target;
        f.op = op;
        f.value = std::move(value);
        sim().arm_fault(f);
    }

private:
    // Joins the arguments with single spaces and no quotes: "powercfg.exe" with "/qh" and "X" is
    // logged as "powercfg.exe /qh X". Prefixes given to runs_of must follow this form.
    void record(const std::string& what, const std::vector<std::string>& arguments) {
        std::string line = what;
        for (const auto& a : arguments) line += " " + a;
        runs_.push_back(line);
    }
    void watch_tool(const std::string& tool) {
        edit_tool(tool, [](const platform::SpawnRequest&, platform::SpawnResult&) {});
    }

    // Members are destroyed in reverse order, so native_, declared last, goes before the two
    // objects it was built from.
    std::unique_ptr<services::WriterTracking> tracking_;
    std::unique_ptr<platform::sim::SimElevatedScripts> elevated_;
    std::unique_ptr<services::session_backend::Native> native_;
};

}  // namespace velqora::testing
