/*
 * Turns Windows' session-end messages into two callbacks. The constructor starts a thread that
 * creates a hidden window and pumps its messages, then waits until that thread has published the
 * window handle or null. WM_QUERYENDSESSION runs the ending callback and WM_ENDSESSION the ended
 * one, both on that thread. The destructor posts WM_CLOSE, which destroys the window and ends the
 * loop, then joins the thread.
 */
#include "velqora/host/session_end.hpp"

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "velqora/host/threads.hpp"

namespace velqora::host {

namespace {

constexpr const wchar_t* CLASS_NAME = L"VelqoraSessionEnd";

}  // namespace

struct SessionEndListener::State {
    SessionEndCallbacks callbacks;
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
    HWND hwnd = nullptr;
    std::thread thread;

    static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
        // WM_NCCREATE carries the State pointer given to CreateWindowExW. Messages that come
        // before it find null here, hence the checks of self.
        if (msg == WM_NCCREATE) {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(l);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<State*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        switch (msg) {
            case WM_QUERYENDSESSION:
                // Nothing here may refuse the end: what must survive it is recorded first.
                if (self && self->callbacks.ending) {
                    // An exception must not leave a window procedure, so it is dropped and the
                    // answer is still TRUE.
                    try {
                        self->callbacks.ending();
                    } catch (...) {
                    }
                }
                return TRUE;
            case WM_ENDSESSION:
                if (self && self->callbacks.ended) {
                    try {
                        // FALSE in w means that the announced end was cancelled and the session
                        // goes on.
                        self->callbacks.ended(w != FALSE);
                    } catch (...) {
                    }
                }
                return 0;
            case WM_CLOSE:
                DestroyWindow(hwnd);
                return 0;
            case WM_DESTROY:
                PostQuitMessage(0);
                return 0;
            default:
                return DefWindowProcW(hwnd, msg, w, l);
        }
    }

    void run() {
        name_this_thread("velqora-session-end");
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &State::proc;
        wc.hInstance = instance;
        wc.lpszClassName = CLASS_NAME;
        // A second listener in the process finds the class registered and still creates its own
        // window.
        const bool registered = RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
        // A hidden top-level window: a message-only one is not told that the session ends.
        HWND window = registered ? CreateWindowExW(WS_EX_TOOLWINDOW, CLASS_NAME, L"Velqora", WS_POPUP, 0, 0, 0, 0,
                                                   nullptr, nullptr, instance, this)
                                 : nullptr;
        {
            // Set even when creation failed, or the constructor would wait forever.
            std::lock_guard<std::mutex> lock(mutex);
            hwnd = window;
            started = true;
        }
        cv.notify_all();
        if (!window) return;
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
};

SessionEndListener::SessionEndListener(SessionEndCallbacks callbacks) : state_(std::make_unique<State>()) {
    state_->callbacks = std::move(callbacks);
    State* state = state_.get();
    state_->thread = std::thread([state] { state->run(); });
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->cv.wait(lock, [state] { return state->started; });
}

SessionEndListener::~SessionEndListener() {
    HWND window = nullptr;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        window = state_->hwnd;
    }
    // DestroyWindow works only on the thread that created the window, so the request is posted
    // there.
    if (window) PostMessageW(window, WM_CLOSE, 0, 0);
    if (state_->thread.joinable()) state_->thread.join();
}

bool SessionEndListener::listening() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->hwnd != nullptr;
}

}  // namespace velqora::host
