/*
 * Turns the command line's sources into labelled folders to read. resolve_sources does this once
 * for the whole command line and reports a problem instead of returning an empty selection without
 * a word; watches_root and instances_wanted let a caller ask again later for instances that have
 * appeared since. Both lookups go through instance_names, which lists the root afresh on each
 * call, so no state is kept between them.
 */
#include "sources.hpp"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

#include "names.hpp"

namespace taplog {
namespace {

// A slash makes the source a path whatever else it holds: "web-*" is a glob, "gw/web-*" is not.
bool is_glob(const std::string& source) {
  return source.find('/') == std::string::npos && source.find_first_of("*?[") != std::string::npos;
}

// stat follows symbolic links, so a link to a folder counts as one; a path that cannot be examined
// does not.
bool is_folder(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::vector<std::string> folder_names(const std::string& folder) {
  std::vector<std::string> names;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return names;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    // Besides hidden folders, this drops "." and "..", which would otherwise be listed as
    // instances.
    if (name.empty() || name.front() == '.') continue;
    if (is_folder(std::string(folder).append("/").append(name))) names.push_back(name);
  }
  return names;
}

// The instances' folders under the root, by name; none if it cannot be read. Under a collector's
// root, a gateway's folder holds its instances: they are named HOST/INSTANCE.
std::vector<std::string> instance_names(const std::string& root) {
  std::vector<std::string> names;
  for (const std::string& name : folder_names(root)) {
    const std::string folder = std::string(root).append("/").append(name);
    // The marker's presence alone decides: a folder holding it adds its subfolders and never
    // itself, so a gateway without instances adds nothing.
    if (access((folder + "/" + logfolder::collected_host_name).c_str(), F_OK) == 0) {
      const std::vector<std::string> instances = folder_names(folder);
      std::transform(instances.begin(), instances.end(), std::back_inserter(names),
                     [&](const std::string& instance) {
                       return std::string(name).append("/").append(instance);
                     });
    } else {
      names.push_back(name);
    }
  }
  // readdir promises no order. Sorting waits until the prefixes are on, so whole names are
  // compared: "gw-x" comes before "gw/a", as '-' sorts below '/'.
  std::sort(names.begin(), names.end());
  return names;
}

// Why the instances under `root` cannot be read ("" if they can): it is not there, or no folder.
std::string root_problem(const std::string& root) {
  struct stat info {};
  if (stat(root.c_str(), &info) == -1) return root + ": " + std::strerror(errno);
  if (!S_ISDIR(info.st_mode)) return root + ": not a folder, so no root of instances";
  return "";
}

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

bool watches_root(const Options& options) {
  return options.all || std::any_of(options.sources.begin(), options.sources.end(), is_glob);
}

std::vector<Source> instances_wanted(const Options& options) {
  std::vector<Source> found;
  for (const std::string& name : instance_names(options.root)) {
    // However many globs match a name, it is added once.
    const bool wanted =
        options.all ||
        std::any_of(options.sources.begin(), options.sources.end(), [&](const std::string& source) {
          return is_glob(source) && fnmatch(source.c_str(), name.c_str(), 0) == 0;
        });
    if (wanted) found.push_back({name, options.root + "/" + name});
  }
  return found;
}

Sources resolve_sources(const Options& options) {
  Sources resolved;
  // Never an empty read that looks like a good one: also while following, which takes instances
  // that start later, but not a root that was mistyped.
  const bool under_root = options.all || std::any_of(options.sources.begin(), options.sources.end(),
                                                     [](const std::string& source) {
                                                       return is_glob(source) && !is_folder(source);
                                                     });
  // The root is checked only when something is looked up in it, so folders given by path can be
  // read without one.
  if (under_root) resolved.problem = root_problem(options.root);
  if (!resolved.problem.empty()) return resolved;
  if (options.all) {
    resolved.sources = instances_wanted(options);
    return resolved;
  }
  const std::vector<std::string> names = instance_names(options.root);
  for (const std::string& source : options.sources) {
    // An existing folder wins over the glob reading: with a folder "[old]" in the working
    // directory, that folder is read and no pattern is matched.
    if (!is_glob(source) || is_folder(source)) {
      const bool folder = is_folder(source);
      const bool path = folder || source.find('/') != std::string::npos;
      resolved.sources.push_back({path ? without_trailing_slashes(source) : source,
                                  folder_of(source, folder, options.root)});
      continue;
    }
    bool any = false;
    for (const std::string& name : names) {
      // Without FNM_PATHNAME a star also crosses the slash, so "gw*" takes "gw/web".
      if (fnmatch(source.c_str(), name.c_str(), 0) != 0) continue;
      resolved.sources.push_back({name, options.root + "/" + name});
      any = true;
    }
    // Following, an instance that starts later is taken then.
    if (!any && !options.follow && resolved.problem.empty()) {
      // The first glob without a match supplies the message; later sources are still resolved.
      resolved.problem = source + ": no instance under " + options.root + " matches";
    }
  }
  return resolved;
}

std::string shown_label(const std::string& label) {
  std::string shown;
  for (const char c : label) {
    // Where char is signed, a byte such as 0xc3 would be negative and print as \xffffffc3.
    const auto byte = static_cast<unsigned char>(c);
    // Escaping the backslash too keeps labels distinct: "a b" becomes a\x20b, while a label
    // already spelled a\x20b becomes a\x5cx20b.
    if (byte > ' ' && byte < 0x7f && c != '\\') {
      shown += c;
    } else {
      std::array<char, 8> escaped{};
      std::snprintf(escaped.data(), escaped.size(), "\\x%02x", byte);
      shown += escaped.data();
    }
  }
  return shown;
}

}  // namespace taplog
