// The command line: which backend shows the program, where its keys come from
// and where its snapshots go. Everything is checked before the program starts,
// so a bad command line writes nothing and exits with status 2.
#include <malloc.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/program.h"
#include "console/backends/backend.h"
#include "console/backends/headless.h"
#include "console/backends/sdl.h"
#include "console/backends/terminal.h"
#include "console/exit_status.h"

namespace {

namespace fs = std::filesystem;
using tirvanox::Backend;

constexpr std::string_view kUsage =
    "usage: tirvanox                        window if possible, else terminal\n"
    "       tirvanox --window | --terminal  force a backend\n"
    "       tirvanox [--window] --scale N   window of N times 640 x 480 (default 2)\n"
    "       tirvanox --headless --keys FILE [--snapshots DIR]\n"
    "       tirvanox ... --threads N        N threads compute the simulation\n"
    "       tirvanox --help | --version\n"
    "\n"
    "--headless        run without a display; keys come from a key script\n"
    "--keys FILE       the key script ('-' reads it from standard input)\n"
    "--snapshots DIR   write NNN.png, NNN.txt and NNN.attr into the existing\n"
    "                  folder DIR at every wait for input and at the end\n"
    "--threads N       1 to 256 threads for the simulation's integration (default:\n"
    "                  all cores; 1 computes it on the program thread alone)\n";

enum class BackendChoice { automatic, window, terminal, headless };

struct Options {
  BackendChoice backend = BackendChoice::automatic;
  bool help = false;
  bool version = false;
  std::optional<std::string> keys_path;
  std::optional<fs::path> snapshot_folder;
  std::optional<int> window_scale;
  std::optional<unsigned> threads;
};

constexpr unsigned kMaxThreads = 256;

// A command-line fault: one line on standard error, status 2.
struct UsageError {
  std::string message;
};

void set_backend(Options& options, BackendChoice choice, std::string_view option) {
  if (options.backend != BackendChoice::automatic) {
    throw UsageError{std::string(option) + " conflicts with another backend option"};
  }
  options.backend = choice;
}

Options parse_options(const std::vector<std::string_view>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::optional<std::string_view> inline_value;
    if (arg.starts_with("--")) {
      if (const auto eq = arg.find('='); eq != std::string_view::npos) {
        inline_value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
      }
    }
    const auto take_value = [&]() -> std::string {
      if (inline_value) return std::string(*inline_value);
      if (i + 1 >= args.size()) throw UsageError{std::string(arg) + " needs a value"};
      return std::string(args[++i]);
    };
    const auto no_value = [&] {
      if (inline_value) throw UsageError{std::string(arg) + " takes no value"};
    };

    if (arg == "--help" || arg == "-h") {
      no_value();
      options.help = true;
    } else if (arg == "--version") {
      no_value();
      options.version = true;
    } else if (arg == "--headless") {
      no_value();
      set_backend(options, BackendChoice::headless, arg);
    } else if (arg == "--window") {
      no_value();
      set_backend(options, BackendChoice::window, arg);
    } else if (arg == "--terminal") {
      no_value();
      set_backend(options, BackendChoice::terminal, arg);
    } else if (arg == "--scale") {
      if (options.window_scale) throw UsageError{"--scale given twice"};
      const std::string value = take_value();
      int scale = 0;
      const bool whole = !value.empty() && value.size() <= 2 &&
                         value.find_first_not_of("0123456789") == std::string::npos;
      if (whole) scale = std::stoi(value);
      if (scale < 1 || scale > tirvanox::kMaxWindowScale) {
        throw UsageError{"--scale needs a whole number from 1 to " + std::to_string(tirvanox::kMaxWindowScale)};
      }
      options.window_scale = scale;
    } else if (arg == "--threads") {
      if (options.threads) throw UsageError{"--threads given twice"};
      const std::string value = take_value();
      unsigned threads = 0;
      const bool whole = !value.empty() && value.size() <= 3 &&
                         value.find_first_not_of("0123456789") == std::string::npos;
      if (whole) threads = static_cast<unsigned>(std::stoul(value));
      if (threads < 1 || threads > kMaxThreads) {
        throw UsageError{"--threads needs a whole number from 1 to " + std::to_string(kMaxThreads)};
      }
      options.threads = threads;
    } else if (arg == "--keys") {
      if (options.keys_path) throw UsageError{"--keys given twice"};
      options.keys_path = take_value();
      if (options.keys_path->empty()) throw UsageError{"--keys needs a file name"};
    } else if (arg == "--snapshots") {
      if (options.snapshot_folder) throw UsageError{"--snapshots given twice"};
      const std::string folder = take_value();
      if (folder.empty()) throw UsageError{"--snapshots needs a folder name"};
      options.snapshot_folder = fs::path(folder);
    } else {
      throw UsageError{"unknown option '" + std::string(args[i]) + "' (try --help)"};
    }
  }
  if (options.help || options.version) return options;
  if (options.window_scale && options.backend != BackendChoice::automatic &&
      options.backend != BackendChoice::window) {
    throw UsageError{"--scale needs the window"};
  }
  if (options.backend == BackendChoice::headless) {
    if (!options.keys_path) throw UsageError{"--headless needs --keys FILE"};
  } else if (options.keys_path || options.snapshot_folder) {
    throw UsageError{"--keys and --snapshots need --headless"};
  }
  return options;
}

std::string read_key_script(const std::string& path) {
  if (path == "-") {
    std::ostringstream bytes;
    bytes << std::cin.rdbuf();
    return bytes.str();
  }
  std::error_code error;
  if (fs::is_directory(path, error)) throw UsageError{"key script " + path + " is a folder"};
  std::ifstream file(path, std::ios::binary);
  if (!file) throw UsageError{"cannot read key script " + path};
  std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) throw UsageError{"cannot read key script " + path};
  return bytes;
}

// The folder must exist and take a file; the probe leaves nothing behind.
void check_snapshot_folder(const fs::path& folder) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    throw UsageError{"snapshot folder " + folder.string() + " does not exist"};
  }
  const fs::path probe = folder / ".tirvanox-write-test";
  {
    std::ofstream file(probe, std::ios::binary | std::ios::trunc);
    if (!file || !(file << 'x') || !file.flush()) {
      fs::remove(probe, error);
      throw UsageError{"snapshot folder " + folder.string() + " is not writable"};
    }
  }
  fs::remove(probe, error);
}

std::unique_ptr<Backend> make_headless(const Options& options) {
  const std::string source = *options.keys_path == "-" ? "standard input" : *options.keys_path;
  tirvanox::KeyScript script = tirvanox::parse_key_script(read_key_script(*options.keys_path));
  if (script.error) {
    throw UsageError{"key script " + source + ", byte " + std::to_string(script.error->offset) + ": " +
                     script.error->message};
  }
  if (options.snapshot_folder) check_snapshot_folder(*options.snapshot_folder);
  return std::make_unique<tirvanox::HeadlessBackend>(std::move(script.keys), options.snapshot_folder);
}

std::unique_ptr<Backend> make_window(const Options& options) {
  tirvanox::WindowOptions window;
  if (options.window_scale) window.scale = *options.window_scale;
  return std::make_unique<tirvanox::SdlBackend>(window);
}

std::unique_ptr<Backend> make_terminal() {
  if (!tirvanox::terminal_available()) {
    throw UsageError{"--terminal needs standard input and output on a terminal; run it headless: "
                     "tirvanox --headless --keys FILE"};
  }
  try {
    return std::make_unique<tirvanox::TerminalBackend>();
  } catch (const std::runtime_error& error) {
    throw UsageError{error.what()};
  }
}

// The window and terminal backends plug in here.
std::unique_ptr<Backend> make_backend(const Options& options) {
  switch (options.backend) {
    case BackendChoice::headless: return make_headless(options);
    case BackendChoice::window:
      try {
        return make_window(options);
      } catch (const std::runtime_error& error) {
        throw UsageError{error.what()};
      }
    case BackendChoice::terminal: return make_terminal();
    case BackendChoice::automatic: break;
  }
  if (tirvanox::display_configured()) {
    try {
      return make_window(options);
    } catch (const std::runtime_error&) {
      // A display is named but cannot be opened: try the next backend.
    }
  }
  if (tirvanox::terminal_available()) return make_terminal();
  throw UsageError{"no display and no terminal; run it headless: tirvanox --headless --keys FILE "
                   "[--snapshots DIR] (see --help)"};
}

}  // namespace

int main(int argc, char** argv) {
  // The run allocates a few large blocks (the screen and its snapshot copies,
  // the cell cache, zlib's state) and frees them again. Taken from the heap
  // and kept there, they are faulted in once; mapped and unmapped one by one,
  // each costs fresh page faults and, with many threads, a flush of every
  // core's address cache when it goes.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::unique_ptr<Backend> backend;
  tirvanox::RunOptions run_options;
  try {
    const Options options = parse_options(args);
    if (options.threads) run_options.threads = *options.threads;
    if (options.help) {
      std::cout << kUsage;
      return tirvanox::exit_status::kSuccess;
    }
    if (options.version) {
      std::cout << "tirvanox " << TIRVANOX_VERSION << '\n';
      return tirvanox::exit_status::kSuccess;
    }
    backend = make_backend(options);
  } catch (const UsageError& error) {
    std::cerr << "tirvanox: " << error.message << '\n';
    return tirvanox::exit_status::kUsage;
  }
  try {
    return tirvanox::run_program(*backend, run_options);
  } catch (const std::exception& error) {
    std::cerr << "tirvanox: " << error.what() << '\n';
    return tirvanox::exit_status::kUsage;
  }
}
