// Serves an in-memory tree of the kernel's nvmet configfs as a FUSE file system at
// root_/sys/kernel/config. libfuse calls the on_* functions, which find the NvmetConfigfs object
// through self() and forward to the method that does the work. That method takes lock_, resolves
// the path with find(), and reads or changes the nodes. A directory's role decides what mkdir and
// symlink may make in it and how store() parses its attributes. start() builds the tree before
// mounting, and stop() unmounts before the file system is destroyed. The fail_next_* and
// remove_behind methods let a test inject errors and vanished entries.
#define FUSE_USE_VERSION 31

#include "sim/nvmet/nvmet_configfs.h"

#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

// What each directory is decides what may be made in it and how its attributes parse.
enum class Role { GROUP, SUBSYSTEMS, SUBSYSTEM, NAMESPACES, NAMESPACE, PORTS, PORT, PORT_SUBSYSTEMS };

// One entry of the tree. A directory owns its children, so erasing an entry frees all below it,
// and a pointer from find() is good only while lock_ is held. The role has meaning for directories
// alone; files and links keep the default.
struct NvmetConfigfs::Node {
    enum Kind { DIR, FILE, LINK } kind = DIR;
    Role role = Role::GROUP;
    bool made = false;   // made by mkdir (not a default directory)
    std::string value;   // attribute content, or the link's text
    std::map<std::string, std::unique_ptr<Node>> children;

    // Replaces an entry of the same name, so callers check first that there is none. The new
    // directory counts as a default one until mkdir sets `made`.
    Node* add_dir(const std::string& name, Role r) {
        auto n = std::make_unique<Node>();
        n->role = r;
        return (children[name] = std::move(n)).get();
    }
    void add_file(const std::string& name, std::string v) {
        auto n = std::make_unique<Node>();
        n->kind = FILE;
        n->value = std::move(v);
        children[name] = std::move(n);
    }
    // Made directories or links anywhere below (default directories are looked through).
    bool holds_made() const {
        for (const auto& [name, c] : children) {
            if (c->kind == LINK || (c->kind == DIR && c->made)) return true;
            // Looks through default directories: a port whose default "subsystems" holds a link
            // answers true here, while one with nothing but attributes and empty default
            // directories answers false.
            if (c->kind == DIR && c->holds_made()) return true;
        }
        return false;
    }
};

namespace {

// The daemon makes its tree from one thread; a few more serve a shell looking at it meanwhile.
constexpr unsigned WORKERS = 4;
constexpr const char* ZERO_UUID = "00000000-0000-0000-0000-000000000000";
// The longest subsystem name mkdir accepts, 223 characters included. The two sizes below are
// exclusive bounds: store() refuses a word that reaches them, so 255 and 31 characters are the
// longest kept.
constexpr size_t NQN_SIZE = 223;
constexpr size_t TRADDR_SIZE = 256;
constexpr size_t TRSVCID_SIZE = 32;
const std::set<std::string> TRANSPORTS = {"rdma", "fc", "tcp", "loop"};
const std::set<std::string> FAMILIES = {"ipv4", "ipv6", "ib", "fc", "loop"};

// Valid only inside a FUSE callback, where libfuse has set the context of the calling thread.
NvmetConfigfs* self() { return static_cast<NvmetConfigfs*>(fuse_get_context()->private_data); }

// Attribute stores accept one trailing line feed, as sysfs_streq does.
std::string chomp(std::string v) {
    if (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
}

// Takes "0" or "1" with at most one line feed after it; on anything else `out` is left as it was.
bool parse_flag(const std::string& v, bool* out) {
    std::string s = chomp(v);
    if (s != "0" && s != "1") return false;
    *out = s == "1";
    return true;
}

// Decimal digits only, so signs, spaces and an empty name are refused. The limit of 10 digits
// comes before std::stoul, which would throw on a number too large for its type. `out` is already
// written when a number above `max` gives false, so it counts only on true.
bool parse_number(const std::string& s, unsigned long max, unsigned long* out) {
    if (s.empty() || s.size() > 10 || !std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); }))
        return false;
    *out = std::stoul(s);
    return *out <= max;
}

// 16 hex byte pairs, each optionally followed by '-' or ':'.
bool valid_nguid(const std::string& v) {
    // `p` walks the text while `i` counts bytes. 32 plain digits pass, and so does the dashed
    // 8-4-4-4-12 form, as its dashes fall between byte pairs; this is why a UUID text can be the
    // default of device_nguid.
    size_t p = 0;
    for (int i = 0; i < 16; ++i) {
        if (p + 2 > v.size() || !std::isxdigit(static_cast<unsigned char>(v[p])) ||
            !std::isxdigit(static_cast<unsigned char>(v[p + 1])))
            return false;
        p += 2;
        if (p < v.size() && (v[p] == '-' || v[p] == ':')) ++p;
    }
    return true;
}

// 8-4-4-4-12 hex digits.
bool valid_uuid(const std::string& v) {
    if (v.size() < 36) return false;
    for (size_t i = 0; i < 36; ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? v[i] != '-' : !std::isxdigit(static_cast<unsigned char>(v[i]))) return false;
    }
    return true;
}

// The first word, as the kernel's "%s" scan takes it; empty when there is none.
std::string first_word(const std::string& v) {
    size_t b = v.find_first_not_of(" \t\n");
    if (b == std::string::npos) return {};
    // Without a blank after the word, find_first_of gives npos and substr stops at the end of the
    // text. For " 4420 x\n", b is 1 and the blank is at 5, so the 4 characters "4420" come back.
    return v.substr(b, v.find_first_of(" \t\n", b) - b);
}

void* on_init(fuse_conn_info*, fuse_config* cfg) {
    // Entries removed behind the daemon's back must vanish at once: no caches.
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    // libfuse makes this return value the new private_data, so the object must be handed back or
    // self() would lose it in every later callback.
    return fuse_get_context()->private_data;
}
int on_getattr(const char* path, struct stat* st, fuse_file_info*) { return self()->getattr(path, st); }
// The names are copied under the lock and filled in after it. Offset 0 in each fill call tells
// libfuse that the whole listing comes in one pass.
int on_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    std::map<std::string, bool> names;
    int rc = self()->readdir(path, &names);
    if (rc != 0) return rc;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const auto& [name, dir] : names) fill(buf, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}
int on_mkdir(const char* path, mode_t) { return self()->mkdir(path); }
int on_rmdir(const char* path) { return self()->rmdir(path); }
int on_unlink(const char* path) { return self()->unlink(path); }
int on_symlink(const char* text, const char* path) { return self()->symlink(text, path); }
int on_readlink(const char* path, char* buf, size_t size) { return self()->readlink(path, buf, size); }
int on_open(const char* path, fuse_file_info*) { return self()->open(path); }
int on_read(const char* path, char* buf, size_t size, off_t off, fuse_file_info*) { return self()->read(path, buf, size, off); }
// The offset is dropped: a write is one complete store that replaces the value, never a patch of
// part of it.
int on_write(const char* path, const char* buf, size_t size, off_t, fuse_file_info*) { return self()->write(path, buf, size); }
// Opening an attribute with truncation is allowed; the store happens at the write.
int on_truncate(const char* path, off_t, fuse_file_info*) { return self()->open(path); }
// Attributes appear together with their directory, so making a regular file or a node by hand is
// refused.
int on_create(const char*, mode_t, fuse_file_info*) { return -EACCES; }
int on_mknod(const char*, mode_t, dev_t) { return -EACCES; }
int on_rename(const char*, const char*, unsigned int) { return -EPERM; }

}  // namespace

NvmetConfigfs::NvmetConfigfs(std::string root) : root_(std::move(root)), mount_(root_ + "/sys/kernel/config") {}

NvmetConfigfs::~NvmetConfigfs() { stop(); }

int NvmetConfigfs::start() {
    {
        std::lock_guard<std::mutex> g(lock_);
        // The tree must stand before the workers run, since find() starts from top_ without a
        // check. A restart begins empty: earlier directories, links and armed faults are dropped.
        top_ = std::make_unique<Node>();
        Node* nvmet = top_->add_dir("nvmet", Role::GROUP);
        nvmet->add_dir("subsystems", Role::SUBSYSTEMS);
        nvmet->add_dir("ports", Role::PORTS);
        write_faults_.clear();
        link_faults_.clear();
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        spdlog::error("nvmet configfs: /dev/fuse is not available");
        return -ENODEV;
    }
    static const fuse_operations ops = [] {
        fuse_operations o{};
        o.init = on_init;
        o.getattr = on_getattr;
        o.readdir = on_readdir;
        o.mkdir = on_mkdir;
        o.rmdir = on_rmdir;
        o.unlink = on_unlink;
        o.symlink = on_symlink;
        o.readlink = on_readlink;
        o.open = on_open;
        o.read = on_read;
        o.write = on_write;
        o.truncate = on_truncate;
        o.create = on_create;
        o.mknod = on_mknod;
        o.rename = on_rename;
        return o;
    }();
    const char* argv[] = {"qorin_nvmet_configfs", nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, const_cast<char**>(argv));
    // `this` becomes the private_data that self() reads back.
    fuse_ = fuse_new(&args, &ops, sizeof(ops), this);
    fuse_opt_free_args(&args);
    if (fuse_ == nullptr) {
        spdlog::error("nvmet configfs: cannot create the file system");
        return -EIO;
    }
    if (int rc = mount_point_.mount(fuse_get_session(fuse_), mount_); rc != 0) {
        // Clearing fuse_ as well makes a later stop(), also the one from the destructor, return at
        // once.
        fuse_destroy(fuse_);
        fuse_ = nullptr;
        return rc;
    }
    mount_point_.run(WORKERS);
    spdlog::info("nvmet configfs: mounted at {}", mount_);
    return 0;
}

void NvmetConfigfs::stop() {
    if (fuse_ == nullptr) return;
    // The mount uses the session that fuse_destroy frees, so it has to end first.
    mount_point_.stop();
    fuse_destroy(fuse_);
    fuse_ = nullptr;
}

// Arms one failure for a path relative to the mount, with `err` a positive errno.
// "nvmet/ports/1/enable" is kept as "/nvmet/ports/1/enable", the form FUSE passes in, so the two
// can be compared as text. Arming the same path again replaces the error.
void NvmetConfigfs::fail_next_write(const std::string& rel, int err) {
    std::lock_guard<std::mutex> g(lock_);
    write_faults_["/" + rel] = err;
}

// `rel` names the link to be made, not its target. The fault is used up by the first symlink that
// gets past the checks on the name and its directory.
void NvmetConfigfs::fail_next_link(const std::string& rel, int err) {
    std::lock_guard<std::mutex> g(lock_);
    link_faults_["/" + rel] = err;
}

// Drops an entry with all below it and none of the checks rmdir and unlink make, so default
// directories and attributes can go too. The root has no parent and gives -ENOENT.
int NvmetConfigfs::remove_behind(const std::string& rel) {
    std::lock_guard<std::mutex> g(lock_);
    Node* parent = nullptr;
    std::string leaf;
    if (find("/" + rel, &parent, &leaf) == nullptr || parent == nullptr) return -ENOENT;
    parent->children.erase(leaf);
    return 0;
}

// Call with lock_ held. There are three outcomes: the node; null with `parent` and `leaf` set,
// when just the last name is missing, which is where mkdir and symlink create; and null with a
// null `parent`, when a directory on the way is missing. The root is returned with a null
// `parent`. Links are not followed, as the kernel resolves them before it calls.
NvmetConfigfs::Node* NvmetConfigfs::find(const std::string& path, Node** parent, std::string* leaf) {
    std::vector<std::string> parts;
    for (size_t p = 0; p < path.size();) {
        size_t b = path.find_first_not_of('/', p);
        if (b == std::string::npos) break;
        // The last name has no slash after it: find gives npos and the minimum turns that into the
        // end of the path.
        size_t e = std::min(path.find('/', b), path.size());
        parts.push_back(path.substr(b, e - b));
        p = e;
    }
    if (parent != nullptr) *parent = nullptr;
    if (parts.empty()) return top_.get();
    Node* up = top_.get();
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        auto it = up->children.find(parts[i]);
        if (it == up->children.end() || it->second->kind != Node::DIR) return nullptr;
        up = it->second.get();
    }
    if (parent != nullptr) *parent = up;
    if (leaf != nullptr) *leaf = parts.back();
    auto it = up->children.find(parts.back());
    return it == up->children.end() ? nullptr : it->second.get();
}

int NvmetConfigfs::getattr(const char* path, struct stat* st) {
    std::lock_guard<std::mutex> g(lock_);
    Node* n = find(path);
    if (n == nullptr) return -ENOENT;
    std::memset(st, 0, sizeof(*st));
    switch (n->kind) {
        case Node::DIR: st->st_mode = S_IFDIR | 0755; st->st_nlink = 2; break;
        // One more than the value, for the line feed read() appends: "tcp" shows as 4 bytes.
        case Node::FILE: st->st_mode = S_IFREG | 0644; st->st_nlink = 1; st->st_size = static_cast<off_t>(n->value.size() + 1); break;
        case Node::LINK: st->st_mode = S_IFLNK | 0777; st->st_nlink = 1; st->st_size = static_cast<off_t>(n->value.size()); break;
    }
    return 0;
}

int NvmetConfigfs::readdir(const char* path, std::map<std::string, bool>* names) {
    std::lock_guard<std::mutex> g(lock_);
    Node* n = find(path);
    if (n == nullptr) return -ENOENT;
    if (n->kind != Node::DIR) return -ENOTDIR;
    for (const auto& [name, c] : n->children) (*names)[name] = c->kind == Node::DIR;
    return 0;
}

int NvmetConfigfs::mkdir(const char* path) {
    std::lock_guard<std::mutex> g(lock_);
    Node* parent = nullptr;
    std::string name;
    if (find(path, &parent, &name) != nullptr) return -EEXIST;
    if (parent == nullptr) return -ENOENT;
    Node* n = nullptr;
    unsigned long number = 0;
    // The parent's role selects the kind of object and its default contents. Roles without a case,
    // such as "allowed_hosts" or "referrals", refuse new directories.
    switch (parent->role) {
        case Role::SUBSYSTEMS:
            if (name.size() > NQN_SIZE || name == "nqn.2014-08.org.nvmexpress.discovery") return -EINVAL;
            n = parent->add_dir(name, Role::SUBSYSTEM);
            n->add_file("attr_allow_any_host", "0");
            n->add_file("attr_version", "1.3");
            n->add_file("attr_serial", "0");
            n->add_file("attr_model", "Linux");
            n->add_dir("namespaces", Role::NAMESPACES);
            n->add_dir("allowed_hosts", Role::GROUP);
            break;
        case Role::NAMESPACES:
            // Namespace ids run from 1 to 4294967294; the next value is NVMe's broadcast id. Ports
            // below differ in that 0 is allowed.
            if (!parse_number(name, 0xFFFFFFFEul, &number) || number == 0) return -EINVAL;
            n = parent->add_dir(name, Role::NAMESPACE);
            n->add_file("device_path", "");
            n->add_file("device_nguid", ZERO_UUID);
            n->add_file("device_uuid", ZERO_UUID);
            n->add_file("enable", "0");
            n->add_file("buffered_io", "0");
            n->add_file("ana_grpid", "1");
            break;
        case Role::PORTS:
            if (!parse_number(name, 0xFFFF, &number)) return -EINVAL;
            n = parent->add_dir(name, Role::PORT);
            for (const char* attr : {"addr_trtype", "addr_traddr", "addr_trsvcid", "addr_adrfam"}) n->add_file(attr, "");
            n->add_file("addr_treq", "not specified");
            n->add_file("param_inline_data_size", "-1");
            n->add_dir("subsystems", Role::PORT_SUBSYSTEMS);
            n->add_dir("referrals", Role::GROUP);
            n->add_dir("ana_groups", Role::GROUP);
            break;
        default:
            return -EPERM;
    }
    // Set on the new directory alone. The default directories inside stay unmarked, so rmdir
    // refuses them and removes them with their owner.
    n->made = true;
    return 0;
}

int NvmetConfigfs::rmdir(const char* path) {
    std::lock_guard<std::mutex> g(lock_);
    Node* parent = nullptr;
    std::string name;
    Node* n = find(path, &parent, &name);
    if (n == nullptr) return -ENOENT;
    if (n->kind != Node::DIR) return -ENOTDIR;
    // This also stops the root, the one node found without a parent, before `parent` is used
    // below.
    if (!n->made) return -EPERM;
    if (n->holds_made()) return -ENOTEMPTY;
    parent->children.erase(name);  // attributes and default directories go with it
    return 0;
}

int NvmetConfigfs::unlink(const char* path) {
    std::lock_guard<std::mutex> g(lock_);
    Node* parent = nullptr;
    std::string name;
    Node* n = find(path, &parent, &name);
    if (n == nullptr) return -ENOENT;
    // Attributes and directories cannot be unlinked. Removing a port's last link makes its address
    // writable again, as store() looks for links each time.
    if (n->kind != Node::LINK) return -EPERM;
    parent->children.erase(name);
    return 0;
}

int NvmetConfigfs::symlink(const char* text, const char* path) {
    std::lock_guard<std::mutex> g(lock_);
    Node* parent = nullptr;
    std::string name;
    if (find(path, &parent, &name) != nullptr) return -EEXIST;
    if (parent == nullptr) return -ENOENT;
    if (parent->role != Role::PORT_SUBSYSTEMS) return -EPERM;
    if (auto fault = link_faults_.find(path); fault != link_faults_.end()) {
        int err = fault->second;
        link_faults_.erase(fault);
        return -err;
    }
    // The link's text as the file system sees it: absolute below the mount point, or relative.
    std::string dest = text;
    if (dest.compare(0, mount_.size() + 1, mount_ + "/") == 0) {
        // Cuts the mount point but keeps the slash after it, leaving a path find() understands.
        // The comparison above includes that slash, so a sibling directory whose name merely
        // begins like the mount point does not match.
        dest = dest.substr(mount_.size());
    } else if (!dest.empty() && dest[0] != '/') {
        // Resolved from the link's directory: "../../../subsystems/a" for a link at
        // /nvmet/ports/1/subsystems/a climbs to /nvmet and gives /nvmet/subsystems/a.
        dest = (std::filesystem::path(path).parent_path() / dest).lexically_normal().string();
    } else {
        return -EINVAL;
    }
    Node* subsys = find(dest);
    // The link must carry the name of the subsystem it points to, and that subsystem must exist
    // already.
    if (dest != "/nvmet/subsystems/" + name || subsys == nullptr || subsys->role != Role::SUBSYSTEM) return -EINVAL;
    // Two levels up from the link is its port: /nvmet/ports/1/subsystems/a gives /nvmet/ports/1.
    // Its transport type has to be stored before the first link.
    Node* port = find(std::filesystem::path(path).parent_path().parent_path().string());
    if (port == nullptr || port->children.at("addr_trtype")->value.empty()) return -EINVAL;
    auto link = std::make_unique<Node>();
    link->kind = Node::LINK;
    // Kept as the caller wrote it, so readlink returns the same text and not the resolved path.
    link->value = text;
    parent->children[name] = std::move(link);
    return 0;
}

int NvmetConfigfs::readlink(const char* path, char* buf, size_t size) {
    std::lock_guard<std::mutex> g(lock_);
    Node* n = find(path);
    if (n == nullptr) return -ENOENT;
    if (n->kind != Node::LINK || size == 0) return -EINVAL;
    // libfuse expects a terminated string and 0, not a length; a longer text is cut to leave room
    // for the terminator. The check for size 0 keeps size - 1 from wrapping.
    size_t len = std::min(size - 1, n->value.size());
    std::memcpy(buf, n->value.data(), len);
    buf[len] = '\0';
    return 0;
}

int NvmetConfigfs::open(const char* path) {
    std::lock_guard<std::mutex> g(lock_);
    Node* n = find(path);
    if (n == nullptr) return -ENOENT;
    return n->kind == Node::FILE ? 0 : -EISDIR;
}

int NvmetConfigfs::read(const char* path, char* buf, size_t size, off_t off) {
    std::lock_guard<std::mutex> g(lock_);
    Node* n = find(path);
    if (n == nullptr) return -ENOENT;
    std::string text = n->value + "\n";
    // An offset at or past the end reads as end of file. For the value "1" the text is 2 bytes, so
    // a read at offset 2 returns 0.
    if (off < 0 || static_cast<size_t>(off) >= text.size()) return 0;
    size_t len = std::min(size, text.size() - static_cast<size_t>(off));
    std::memcpy(buf, text.data() + off, len);
    return static_cast<int>(len);
}

int NvmetConfigfs::write(const char* path, const char* buf, size_t size) {
    std::lock_guard<std::mutex> g(lock_);
    Node* dir = nullptr;
    std::string name;
    Node* n = find(path, &dir, &name);
    if (n == nullptr) return -ENOENT;
    if (n->kind != Node::FILE) return -EISDIR;
    // Looked up after the path checks, so a write to a missing attribute leaves the fault armed.
    auto fault = write_faults_.find(path);
    if (fault != write_faults_.end()) {
        int err = fault->second;
        write_faults_.erase(fault);
        return -err;
    }
    int rc = store(*dir, name, *n, std::string(buf, size));
    // The full size is reported even when store() kept less, such as without the line feed; a
    // smaller count would make the caller write the rest as a second store.
    return rc < 0 ? rc : static_cast<int>(size);
}

// One attribute store, parsed as the kernel's nvmet does.
int NvmetConfigfs::store(Node& dir, const std::string& name, Node& attr, std::string value) {
    if (dir.role == Role::PORT && name.compare(0, 5, "addr_") == 0) {
        // A port with links is enabled: its address is fixed.
        if (dir.children.at("subsystems")->holds_made()) return -EACCES;
        std::string word = first_word(value);
        if (name == "addr_trtype") {
            // Transport and family are matched as a whole, so "tcp\n" passes and "tcp x" does not,
            // while address and service id below take the first word and ignore what follows.
            if (TRANSPORTS.count(chomp(value)) == 0) return -EINVAL;
            word = chomp(value);
        } else if (name == "addr_adrfam") {
            if (FAMILIES.count(chomp(value)) == 0) return -EINVAL;
            word = chomp(value);
        } else if (name == "addr_traddr") {
            if (word.empty() || word.size() >= TRADDR_SIZE) return -EINVAL;
        } else if (name == "addr_trsvcid") {
            if (word.empty() || word.size() >= TRSVCID_SIZE) return -EINVAL;
        }
        attr.value = word;
        return 0;
    }
    if (dir.role == Role::NAMESPACE) {
        bool enabled = dir.children.at("enable")->value == "1";
        if (name == "enable") {
            bool on = false;
            if (!parse_flag(value, &on)) return -EINVAL;
            // The device is checked only on the change from off to on; storing "1" again succeeds
            // without looking at it.
            if (on && !enabled) {
                const std::string& dev = dir.children.at("device_path")->value;
                struct stat st {};
                // The path is absolute as the daemon sees it and is looked up below root_, so it
                // has to exist there at this moment.
                if (dev.empty() || dev[0] != '/' || ::stat((root_ + dev).c_str(), &st) != 0) return -ENOENT;
            }
            attr.value.assign(1, on ? '1' : '0');
            return 0;
        }
        if (name == "device_path" || name == "device_nguid" || name == "device_uuid") {
            // An enabled namespace keeps its device and identifiers: "0" must be stored to
            // "enable" before they can change.
            if (enabled) return -EBUSY;
            std::string v = chomp(value);
            if (name == "device_path" && v.empty()) return -EINVAL;
            if (name == "device_nguid" && !valid_nguid(v)) return -EINVAL;
            if (name == "device_uuid" && !valid_uuid(v)) return -EINVAL;
            attr.value = v;
            return 0;
        }
    }
    if ((dir.role == Role::SUBSYSTEM && name == "attr_allow_any_host") || (dir.role == Role::NAMESPACE && name == "buffered_io")) {
        bool on = false;
        if (!parse_flag(value, &on)) return -EINVAL;
        // Stored as a bare digit, without the line feed.
        attr.value.assign(1, on ? '1' : '0');
        return 0;
    }
    // The remaining attributes, such as attr_serial or ana_grpid, are kept as text without any
    // check of their content.
    attr.value = chomp(value);
    return 0;
}
