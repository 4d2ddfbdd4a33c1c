#include "gateway/server.h"

#include <httplib.h>

#include <chrono>
#include <thread>

#include "gateway/gateway.h"
#include "lib/error.h"

namespace tarvok {
namespace {

using Clock = std::chrono::steady_clock;

// What the request log needs from the handler of the request this thread serves. A worker
// thread serves one request at a time, from the pre-routing handler to the logger.
struct RequestNote {
    Clock::time_point start{};
    std::string request_id;
    std::string failure;
};
thread_local RequestNote note;

std::string log_line(const httplib::Request& request, const httplib::Response& response) {
    std::string line = utc_time_stamp() + " " + request.method + " " + request.path + " " +
                       std::to_string(response.status) + " ";
    if (note.start != Clock::time_point{}) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - note.start);
        line += std::to_string(elapsed.count()) + "ms";
    } else {
        line += "-";
    }
    line += ' ';
    line += note.request_id.empty() ? std::string_view("-") : std::string_view(note.request_id);
    if (!note.failure.empty()) {
        line += " error=\"";
        line += note.failure;
        line += '"';
    }
    return line;
}

}  // namespace

GatewayServer::GatewayServer(Gateway& gateway, ServerOptions options, LogSink log)
    : gateway_(gateway),
      options_(std::move(options)),
      log_(std::move(log)),
      server_(std::make_unique<httplib::Server>()) {
    httplib::Server& server = *server_;
    const std::size_t threads = static_cast<std::size_t>(options_.threads);
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server.set_payload_max_length(options_.max_body_bytes);
    server.set_read_timeout(options_.client_timeout_s, 0);
    server.set_write_timeout(options_.client_timeout_s, 0);

    server.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
        note = RequestNote{Clock::now(), "", ""};
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
        GatewayRequest forwarded{request.path, std::nullopt, request.body};
        if (request.has_header("Authorization"))
            forwarded.authorization = request.get_header_value("Authorization");
        GatewayResponse answer = gateway_.handle(forwarded);
        note.request_id = answer.request_id;
        note.failure = answer.failure;
        response.status = answer.status;
        response.set_content(answer.body, answer.content_type.c_str());
    });
    server.set_logger([this](const httplib::Request& request, const httplib::Response& response) {
        log_(log_line(request, response));
        note = RequestNote{};
    });
}

GatewayServer::~GatewayServer() = default;

int GatewayServer::bind() {
    int port = options_.port;
    if (port == 0) {
        port = server_->bind_to_any_port(options_.address);
    } else if (!server_->bind_to_port(options_.address, port)) {
        port = -1;
    }
    if (port <= 0)
        throw Error("cannot listen on " + options_.address + " port " +
                    std::to_string(options_.port));
    return port;
}

void GatewayServer::run() {
    server_->listen_after_bind();
    finished_ = true;
}

void GatewayServer::stop() {
    // A stop before the server runs would be lost and leave run() serving for good.
    while (!server_->is_running() && !finished_)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_->stop();
}

}  // namespace tarvok
