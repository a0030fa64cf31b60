#include "test_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qz::testing {

TempDir::TempDir() {
  char tmpl[] = "/tmp/qz-net-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Child::Child(const std::vector<std::string>& argv, bool pipes, const std::string& logFile) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
  if (pipes) {
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::string out = logFile.empty() ? "/dev/null" : logFile;
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (pipes) {
    close(inPipe[0]);
    close(outPipe[1]);
    in_ = inPipe[1];
    out_ = outPipe[0];
  }
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Child::~Child() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

void Child::WriteLine(const std::string& line) {
  std::string s = line + "\n";
  if (write(in_, s.data(), s.size()) != static_cast<ssize_t>(s.size())) throw std::runtime_error("child write failed");
}

std::string Child::ReadLine() {
  for (;;) {
    if (size_t nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    char buf[65536];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return "";
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

bool Child::Running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool WaitListening(int port) {
  for (int i = 0; i < 200; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TempDir& FakeApi::certDir() {
  static TempDir dir;
  return dir;
}

FakeApi::FakeApi()
    : child_({"/usr/bin/python3", QZ_SOURCE_DIR "/tests/api/fake_api.py", "--certdir", certDir().path()}, true) {
  auto first = nlohmann::json::parse(child_.ReadLine());
  port_ = first.at("port").get<int>();
  caPem_ = ReadFile(certDir().path() + "/ca.pem");
}

std::string FakeApi::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void FakeApi::Answer(const nlohmann::json& answer) {
  nlohmann::json cmd = answer;
  cmd["cmd"] = "answer";
  child_.WriteLine(cmd.dump());
  child_.ReadLine();
}

void FakeApi::Release() {
  child_.WriteLine(R"({"cmd":"release"})");
  child_.ReadLine();
}

std::vector<nlohmann::json> FakeApi::Requests() {
  child_.WriteLine(R"({"cmd":"requests"})");
  auto j = nlohmann::json::parse(child_.ReadLine());
  return j.at("requests").get<std::vector<nlohmann::json>>();
}

namespace {

// Starts a server on a free port. The port is found before the server binds it, so another
// process may take it in between: then the server exits and another port is tried.
int startOnFreePort(const std::function<std::unique_ptr<Child>(int port)>& start, std::unique_ptr<Child>& child,
                    const std::string& what) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = FreePort();
    child = start(port);
    if (WaitListening(port) && child->Running()) return port;
    child.reset();
  }
  throw std::runtime_error(what + " did not start");
}

}  // namespace

Microsocks::Microsocks(const std::string& user, const std::string& password) {
  port_ = startOnFreePort(
      [&](int port) {
        return std::make_unique<Child>(std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p",
                                                                std::to_string(port), "-b", kSocksOutAddress, "-u",
                                                                user, "-P", password},
                                       false);
      },
      child_, "microsocks");
}

Tinyproxy::Tinyproxy() {
  port_ = startOnFreePort(
      [&](int port) {
        std::string conf = dir_.path() + "/tinyproxy.conf";
        std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nBind " << kHttpProxyOutAddress
                            << "\nTimeout 30\nMaxClients 16\nAllow 127.0.0.1\nLogLevel Error\n";
        return std::make_unique<Child>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf}, false,
                                       dir_.path() + "/tinyproxy.log");
      },
      child_, "tinyproxy");
}

TlsFront::TlsFront(int targetPort) {
  port_ = startOnFreePort(
      [&](int port) {
        return std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/python3", QZ_SOURCE_DIR "/tests/api/tls_front.py", "--certdir",
                                     FakeApi::certDir().path(), "--port", std::to_string(port), "--target",
                                     std::to_string(targetPort)},
            false);
      },
      child_, "tls_front.py");
}

}  // namespace qz::testing
