// Random xl domain configurations built from xl's grammar (statements on lines or
// joined by ';', '=' and '+=', repeats, escapes, comments, both quotes) and from its
// disk entry grammar (deprecated, positional, key=value and mixed forms), plus byte
// mutations of them, for the property and comparison tests.
#pragma once

#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace ruk {

// Builds random configuration texts by drawing statements, shuffling them and joining them with
// varied separators. Names, disk entries and interface entries are first made as plain values,
// then quoted by string_value and gathered by list. Choices come from rng_, so a seed repeats its
// sequence in the same build as long as the calls come in the same order. Some of the texts are
// ones xl refuses, so a caller must not expect each to parse.
class Generator {
public:
    explicit Generator(unsigned seed) : rng_(seed) {}

    std::string config() {
        std::vector<std::string> statements;
        for (int i = static_cast<int>(rng_() % 3); i > 0; --i) statements.push_back(other());
        const int names = 1 + static_cast<int>(rng_() % 3);
        // The first name always uses =, later ones use += half the time. The shuffle below can
        // still put a += ahead of every =.
        for (int i = 0; i < names; ++i)
            statements.push_back(std::string(i > 0 && coin(2) ? "name += " : "name = ") + string_value(name_text()));
        const int disks = static_cast<int>(rng_() % 4);
        for (int i = 0; i < disks; ++i) statements.push_back(disk_statement(i == 0 || coin(3)));
        const int vifs = static_cast<int>(rng_() % 3);
        for (int i = 0; i < vifs; ++i) statements.push_back(vif_statement(i == 0 || coin(2)));
        for (int i = static_cast<int>(rng_() % 3); i > 0; --i) statements.push_back(other());
        shuffle(statements);

        std::string text;
        for (std::size_t i = 0; i < statements.size(); ++i) {
            text += statements[i];
            if (i + 1 == statements.size()) break;
            // The plain line end is listed three times to make it the likeliest. The last choice
            // hides an entry and a closing bracket in a comment, to catch a scanner that reads
            // inside comments. After a statement that itself ends in a comment, "; " doesn't end
            // the line, so the next statement becomes part of that comment.
            text += pick({"\n", "\n", "\n", "; ", ";", "\n\n", " # note\n", ";\n", "\n# 'phy:/dev/old,xvdq,w' ]\n"});
        }
        // One text in four gets no ending, which leaves a final comment without its line end.
        if (!coin(4)) text += pick({"\n", ";\n", " # end\n"});
        if (coin(20)) text = crlf(text);  // xl refuses these
        return text;
    }

    // Changes a few bytes to characters that matter to the scanners.
    std::string mutate(std::string text) {
        static const char kAlphabet[] = "'\"[],#:=\\ \t\n\r/x,=;+";
        int changes = 1 + static_cast<int>(rng_() % 3);
        // An erase can empty the text, and the position below is taken modulo its size, so the
        // loop must stop then.
        for (int i = 0; i < changes && !text.empty(); ++i) {
            std::size_t at = rng_() % text.size();
            // The size less one leaves out the string's terminating null. Comma and = stand twice
            // in the alphabet and so come up twice as often.
            char c = kAlphabet[rng_() % (sizeof kAlphabet - 1)];
            switch (rng_() % 3) {
                case 0: text[at] = c; break;
                case 1: text.insert(text.begin() + static_cast<long>(at), c); break;
                default: text.erase(at, 1); break;
            }
        }
        return text;
    }

private:
    // True about once in the given number of draws: coin(4) is one in four. Zero isn't allowed,
    // since it is the divisor.
    bool coin(unsigned in) { return rng_() % in == 0; }
    std::string pick(std::initializer_list<const char*> items) { return *(items.begin() + rng_() % items.size()); }
    void shuffle(std::vector<std::string>& v) {
        // Walks from the end and swaps each place with one at or before it. The test i > 1 also
        // covers an empty vector, where i - 1 would wrap.
        for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[rng_() % i]);
    }
    static std::string crlf(const std::string& text) {
        std::string out;
        for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
    }

    std::string other() {
        // Statements that are neither a name nor a disk list, some of them close to one: the key
        // disks, and a disk line inside a comment.
        return pick({"memory = 1024", "vcpus=2", "kernel = '/boot/vmlinuz'", "extra = 'console=hvc0 \\'q\\' \\\\'",
                     "cpus = [ 1, 2 ]", "pci = [ '0000:00:1f.2' ]", "# disk = [ 'phy:/dev/x,xvdz,w' ]",
                     "on_crash = 'restart' # why", "disks = [ 'x' ]", "bootloader=\"pygrub\"",
                     "usbdevice = [ [ 'tablet' ] ]", "maxmem = 0x400", "vnclisten = '0.0.0.0'"});
    }

    std::string name_text() {
        return pick({"web", "db01", "it's", "a\"b", "back\\slash", "x", "web-01.example", ""});
    }

    // value written as an xl string: either quote, escapes where needed, sometimes
    // escapes where not needed
    std::string string_value(const std::string& value) {
        const char quote = coin(2) ? '\'' : '"';
        std::string out(1, quote);
        for (char c : value) {
            // The quote in use and the backslash must be escaped; the other quote is escaped one
            // time in three, though it needn't be. So it's becomes 'it\'s' in single quotes, and
            // "it's" or "it\'s" in double quotes.
            if (c == quote || c == '\\' || (c == '\'' && coin(3)) || (c == '"' && coin(3))) {
                out += '\\';
                out += c;
            } else if (c == '\t') {
                out += "\\t";
            } else {
                out += c;
            }
        }
        return out + quote;
    }

    std::string list(const std::vector<std::string>& items) {
        std::string out = pick({"[ ", "[", "[\n  "});
        for (std::size_t i = 0; i < items.size(); ++i) {
            // The last separator carries a quote and a bracket in a comment, which must not end
            // the list.
            if (i > 0) out += pick({", ", ",\n  ", ",", " ,\n# 'old' ]\n  "});
            out += items[i];
        }
        // With no items, an ending that starts with a comma gives [ , ], which is a syntax error
        // and not an empty list.
        return out + pick({" ]", "]", ", ]", "\n]", " ] # end", ",\n]"});
    }

    std::string disk_statement(bool replace) {
        std::vector<std::string> items;
        // The counter runs on across statements. One configuration has at most 3 disk statements
        // of 3 entries, so its 9 letters can't repeat within the 26.
        for (int i = static_cast<int>(rng_() % 4); i > 0; --i) items.push_back(string_value(entry(next_vdev_++)));
        return std::string(replace ? pick({"disk = ", "disk=", "disk\t= "}) : pick({"disk += ", "disk+="})) + list(items);
    }

    std::string vif_statement(bool replace) {
        std::vector<std::string> items;
        for (int i = static_cast<int>(rng_() % 3); i > 0; --i)
            items.push_back(string_value(pick({"mac=00:16:3e:11:22:33, bridge=xenbr0", "bridge=xenbr0,mac=00:16:3E:AA:BB:CC",
                                                "mac=00:16:3e:01:02:03", "bridge=br1", "ip=10.0.0.1,mac=00:16:3e:0a:0b:0c,vifname=v",
                                                "mac=00-16-3e-11-22-33", ""})));
        return std::string(replace ? "vif = " : "vif += ") + list(items);
    }

    std::string entry(int index) {
        const std::string vdev = std::string(coin(4) ? "hd" : "xvd") + std::string(1, static_cast<char>('a' + index % 26));
        const std::string dev = pick({"/dev/vg0/web", "/dev/vg0/db-data", "/dev/disk/by-path/pci-0000:00:1f.2-ata-1",
                                      "/dev/mapper/vg0-a--b"});
        const std::string file = pick({"/srv/img/web.img", "/srv/img/a b.img", "/srv/x#y]z.img", "/srv/it's.img",
                                       "/srv/q\"uote.img", "/srv/back\\slash.img", "/srv/qcow2/disk.qcow2", "relative.img"});
        // Commas, an equals sign and a trailing blank survive only after target=, which takes the
        // rest of the entry. Case 7 therefore puts it last.
        const std::string odd = pick({"/srv/a,b.img", "/srv/k=v.img", "/srv/t ", "/srv/end,"});  // target= only
        const std::string target = coin(2) ? dev : file;
        const std::string fmt = pick({"raw", "qcow2", "vhd", "qcow", "qed", ""});
        const std::string mode = pick({"w", "r", "rw", "ro"});
        switch (rng_() % 20) {
            case 0: return "phy:" + dev + "," + vdev + "," + mode;
            case 1: return "file:" + file + "," + vdev + "," + mode;
            case 2: return pick({"tap:aio:", "tap:tapdisk:aio:", "tap2:", "aio:"}) + file + "," + vdev + ",w";
            case 3: return pick({"tap:qcow2:", "qcow2:", "vhd:", "tap:vhd:", "raw:", "qcow:"}) + file + "," + vdev + ",w";
            case 4: return target + "," + fmt + "," + vdev + (coin(2) ? "," + mode : "");
            case 5: return target + ",," + vdev + pick({"", ",discard", ",w,direct-io-safe", ",backendtype=qdisk"});
            case 6: return "format=" + fmt + ", vdev=" + vdev + ", access=" + mode + ", target=" + target;
            case 7: return "vdev=" + vdev + ",target=" + odd;
            // Half of these are wrong on purpose or by chance: phy:/dev/x,,xvda has an empty vdev,
            // while /dev/x,xvda without a prefix offers xvda as the format.
            case 8: return "backend=DomD," + pick({"phy:", "file:", ""}) + target + (coin(2) ? ",," : ",") + vdev;
            case 9: return "vdev=" + vdev + "," + target + (coin(2) ? "," + fmt : "");
            case 10: return "access=ro," + target + ",," + vdev;
            case 11: return target + ",," + "ioemu:" + vdev + "," + mode;
            case 12: return "phy:" + dev + ",ioemu:" + vdev + ",w";
            case 13: return "phy:/dev/sr0," + vdev + ":cdrom,r";
            case 14: return "," + vdev + ":cdrom,r";
            case 15: return file + ",," + vdev + pick({",cdrom", ",,cdrom", ",devtype=cdrom"});
            case 16: return "vdev=" + vdev + ", devtype=cdrom, target=" + file;
            case 17: return pick({" ", "\t", ""}) + target + ", raw ," + vdev;  // xl refuses "raw "
            case 18: return pick({"drbd:res0,", "iscsi:iqn.x:1,", "nbd:h 1,"}) + vdev + ",w";
            default: return "vdev=" + vdev + pick({", script=block-x", ", speci" "fication=xen", ", foo=bar", ""}) +
                            ", target=" + target;
        }
    }

    std::mt19937 rng_;
    int next_vdev_ = 0;
};

}  // namespace ruk
