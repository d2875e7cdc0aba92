#include "velqora/app/single_instance.hpp"

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "velqora/base/logging.hpp"
#include "velqora/platform/filesystem.hpp"

namespace velqora {

SingleInstance::SingleInstance(platform::Mutexes& mutexes, std::string name)
    : mutexes_(mutexes), name_(std::move(name)) {}

SingleInstance::~SingleInstance() { release(); }

std::string SingleInstance::mutex_name() const { return "Local\\" + name_; }

bool SingleInstance::acquire() {
    if (handle_) return true;
    platform::MutexOpen opened = mutexes_.create(mutex_name());
    if (opened.failed || (!opened.handle && !opened.already_exists)) {
        throw platform::FsError(platform::FsErrc::other, mutex_name(), "CreateMutexW falhou");
    }
    if (opened.already_exists) {
        // Our handle to someone else's mutex must not keep it alive.
        opened.handle.reset();
        return false;
    }
    handle_ = std::move(opened.handle);
    return true;
}

void SingleInstance::release() { handle_.reset(); }

namespace show_window {

namespace {

constexpr web_app::Reopened WAYS[] = {web_app::Reopened::window, web_app::Reopened::address,
                                      web_app::Reopened::failed};
constexpr std::uint32_t NOT_SUPPORTED = 50;  // ERROR_NOT_SUPPORTED
// How often the asking start looks at each answer while it waits.
constexpr double ANSWER_SLICE_S = 0.1;

}  // namespace

std::string answer_name(web_app::Reopened how) {
    const char* suffix = how == web_app::Reopened::window    ? ".Window"
                         : how == web_app::Reopened::address ? ".Address"
                                                             : ".Failed";
    return std::string(REQUEST) + suffix;
}

Listener::Listener(platform::NamedEvents& events) : events_(events) {
    platform::EventOpen opened = events_.create(std::string(REQUEST));
    if (!opened.handle) {
        // A machine without named events has no way back in to announce.
        if (opened.error != NOT_SUPPORTED) {
            logging::get(logging::LOGGER_NAME)
                ->warn("Pedido de janela de outra inicialização indisponível (erro {}).", opened.error);
        }
        return;
    }
    // Made first by someone else: a request from there only opens this window again, which
    // hands nothing over, so it is still listened to.
    if (opened.already_exists) {
        logging::get(logging::LOGGER_NAME)->info("Pedido de janela de outra inicialização já existia.");
    }
    request_ = std::move(opened.handle);
}

bool Listener::wait(double timeout_s) {
    if (request_) return request_->wait(timeout_s);
    // Nothing to wait on: the wait still lasts, so that a caller's loop does not spin.
    std::this_thread::sleep_for(std::chrono::duration<double>(timeout_s));
    return false;
}

void Listener::wake() {
    if (request_) request_->set();
}

void Listener::answer(web_app::Reopened how) { (void)events_.signal(answer_name(how)); }

Outcome ask(platform::NamedEvents& events, double answer_s) {
    // The answers exist before the request does, so that none can be missed.
    std::vector<std::pair<web_app::Reopened, std::unique_ptr<platform::NamedEvent>>> answers;
    for (const auto how : WAYS) {
        platform::EventOpen opened = events.create(answer_name(how));
        if (opened.handle) answers.emplace_back(how, std::move(opened.handle));
    }
    if (!events.signal(std::string(REQUEST))) return Outcome::no_answer;
    if (answers.empty()) return Outcome::no_answer;
    const auto rounds = static_cast<long>(answer_s / (ANSWER_SLICE_S * static_cast<double>(answers.size())));
    for (long round = 0; round <= rounds; ++round) {
        for (auto& [how, event] : answers) {
            if (!event->wait(ANSWER_SLICE_S)) continue;
            switch (how) {
                case web_app::Reopened::window: return Outcome::window;
                case web_app::Reopened::address: return Outcome::address;
                case web_app::Reopened::failed: return Outcome::failed;
            }
        }
    }
    return Outcome::no_answer;
}

std::string sentence(Outcome outcome) {
    switch (outcome) {
        case Outcome::window: return "O Velqora já está aberto; a janela dele foi aberta de novo.";
        case Outcome::address:
            return "O Velqora já está aberto; um novo endereço de abertura da janela foi mostrado no terminal em "
                   "que ele foi iniciado.";
        case Outcome::failed:
            return "O Velqora já está aberto, mas não conseguiu abrir a janela de novo; a mensagem dele diz por "
                   "quê.";
        case Outcome::no_answer: break;
    }
    return "O Velqora já está aberto, mas não respondeu ao pedido de mostrar a janela. Tente de novo em alguns "
           "instantes.";
}

}  // namespace show_window

}  // namespace velqora
