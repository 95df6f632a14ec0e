/*
 * Turns an instance's parameters into records of text and raw string bytes, and back. Saving
 * builds the records in memory, writes them to a temporary file and renames that to the target.
 * Loading checks the first line, then matches each record to a parameter by name and kind before
 * replacing its value and keys. The two value helpers must agree byte for byte.
 */
#include "tools/ofxhost/project_state.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace ofxhost {
namespace {

const char kMagic[] = "kx2-ofxhost project state 1";

// One value: four numbers and the string's length on one line, then the
// string's bytes and a line break.
void write_value(std::ostream &f, const ParamValue &v) {
  char line[160];
  // Seventeen significant digits let a double read back as the same number.
  std::snprintf(line, sizeof line, "%.17g %.17g %.17g %.17g %zu\n", v.n[0], v.n[1], v.n[2], v.n[3], v.s.size());
  f << line << v.s << '\n';
}

bool read_value(std::istream &f, ParamValue &v) {
  size_t len = 0;
  // The single get() takes just the line break, because >> would also skip white space that
  // belongs to the string. The limit of 1 GiB stops a damaged length from causing a huge
  // allocation.
  if (!(f >> v.n[0] >> v.n[1] >> v.n[2] >> v.n[3] >> len) || f.get() != '\n' || len > (size_t(1) << 30)) return false;
  v.s.assign(len, '\0');
  return (len == 0 || f.read(&v.s[0], static_cast<std::streamsize>(len))) && f.get() == '\n';
}

}  // namespace

bool save_project_state(const EffectObj &instance, const std::string &path, std::string &err) {
  std::ostringstream f;
  f << kMagic << '\n';
  for (const auto &p : instance.params.params) {
    if (p->kind == ValueKind::None) continue;
    // The kind is stored as its enum number, so renumbering ValueKind makes existing files
    // mismatch on load.
    f << "param " << p->name << ' ' << static_cast<int>(p->kind) << ' ' << p->keys.size() << '\n';
    write_value(f, p->value);
    for (const auto &kv : p->keys) {
      char t[40];
      std::snprintf(t, sizeof t, "%.17g ", kv.first);
      f << t;
      write_value(f, kv.second);
    }
  }
  const std::string tmp = path + ".tmp";
  {
    // The inner block closes the stream before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << f.str();
    if (!out.flush()) {
      err = "cannot write the project state to " + tmp;
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    err = "cannot rename " + tmp + " to " + path;
    return false;
  }
  return true;
}

bool load_project_state(EffectObj &instance, const std::string &path, std::string &err) {
  std::ifstream f(path, std::ios::binary);
  std::string line;
  if (!f || !std::getline(f, line) || line != kMagic) {
    err = path + ": not a project state file";
    return false;
  }
  std::string word, name;
  int kind = 0;
  size_t keys = 0;
  while (f >> word) {
    if (word != "param" || !(f >> name >> kind >> keys) || f.get() != '\n') {
      err = path + ": damaged near '" + word + "'";
      return false;
    }
    ParamObj *p = instance.params.find(name);
    if (!p || static_cast<int>(p->kind) != kind) {
      err = path + ": the plug-in has no parameter '" + name + "' of that kind";
      return false;
    }
    ParamValue v;
    if (!read_value(f, v)) {
      err = path + ": damaged value of '" + name + "'";
      return false;
    }
    p->value = v;
    p->keys.clear();
    for (size_t k = 0; k < keys; ++k) {
      double t = 0;
      if (!(f >> t) || f.get() != ' ' || !read_value(f, v)) {
        err = path + ": damaged key of '" + name + "'";
        return false;
      }
      p->keys[t] = v;
    }
  }
  return true;
}

}  // namespace ofxhost
