// Random xl domain configurations after the forms Xen documents and generators
// write, and byte mutations of them, for the property and comparison tests.
#pragma once

#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace ruk {

// Builds configurations after the forms xl documents and generators write.
class Generator {
public:
    // With xl_forms_only the generator leaves out what this reader knowingly reads
    // unlike xl: a second disk line, and a target= that is not the last key.
    explicit Generator(unsigned seed, bool xl_forms_only = false) : rng_(seed), xl_forms_only_(xl_forms_only) {}

    std::string config() {
        // One configuration in four has CRLF line ends. Items that contain a newline themselves
        // keep it as a bare "\n", so such a text mixes both kinds.
        const bool crlf = coin(4);
        std::vector<std::string> lines;
        lines.push_back(pick({"# generated", "memory = 1024", "vcpus = 2", "  kernel = '/boot/vmlinuz'", ""}));
        std::string name = pick({"name = 'web'", "name=\"db01\"", "\tname = 'it\"s' # host", "name = ''\nname = 'x'"});
        // Drawn before the coin below, so either order of the two lines has its strings ready. The
        // reader must find both keys whichever comes first.
        std::string disks = disk_line();
        if (coin(2)) {
            lines.push_back(name);
            lines.push_back(disks);
        } else {
            lines.push_back(disks);
            lines.push_back(name);
        }
        if (coin(2)) lines.push_back(pick({"vif = [ 'mac=00:16:3e:11:22:33, bridge=xenbr0' ]",
                                           "vif = [ 'bridge=xenbr0,mac=00:16:3E:AA:BB:CC',\n  'bridge=b2' ] # nics",
                                           "vif = [ '' ]"}));
        // Comes after the real disk line, so a reader that takes the first one ignores this entry.
        if (!xl_forms_only_ && coin(3)) lines.push_back("disk = [ 'phy:/dev/ignored,xvdz,w' ]");
        // "disks" is a key of its own and must not be taken for "disk".
        lines.push_back(pick({"on_crash = 'restart'", "# end", "disks = [ 'x' ]"}));
        std::string text;
        for (const std::string& line : lines) text += line + (crlf ? "\r\n" : "\n");
        // Removes exactly one line end, two characters for CRLF and one otherwise. At least four
        // lines have been added by now, so the text is long enough.
        if (coin(3)) text.resize(text.size() - (crlf ? 2 : 1));  // a last line without newline
        return text;
    }

    // Changes a few bytes to characters that matter to the scanners.
    std::string mutate(std::string text) {
        // The comma and the equals sign appear twice and are therefore drawn twice as often as the
        // others.
        static const char kAlphabet[] = "'\"[],#:=\\ \t\n\r/x,=";
        int changes = 1 + static_cast<int>(rng_() % 3);
        // Erasing can use up a short text, and the check for empty then also prevents a modulo by
        // zero in the next line.
        for (int i = 0; i < changes && !text.empty(); ++i) {
            std::size_t at = rng_() % text.size();
            // The "- 1" leaves out the literal's terminating NUL, which would otherwise cut the
            // text short for a reader of C strings.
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
    // True once in "in" draws on average; "in" must not be 0. The modulo is used on the raw
    // generator, whose sequence the standard fixes, while the results of the standard
    // distributions may differ between libraries.
    bool coin(unsigned in) { return rng_() % in == 0; }
    std::string pick(std::initializer_list<const char*> items) {
        return *(items.begin() + rng_() % items.size());
    }

    // The index gives the device its letter, 0 for xvda up to 4 for xvde, so the entries of one
    // list do not share a vdev. Both paths are drawn even if the chosen form uses neither, so each
    // call takes three draws and choosing another form does not shift the later ones.
    std::string entry(int index) {
        const std::string vdev = "xvd" + std::string(1, static_cast<char>('a' + index));
        const std::string dev = pick({"/dev/vg0/web", "/dev/vg0/db-data", "/dev/disk/by-path/pci-0000:00:1f.2-ata-1",
                                      "/dev/mapper/vg0-a--b"});
        const std::string file = pick({"/srv/img/web.img", "/srv/img/a b.img", "/srv/x#y]z.img", "/srv/it's.img",
                                       "/srv/qcow2/disk.qcow2", "relative.img"});
        // Sixteen forms have a case; the remaining draw, 16, reaches the default and gives an
        // empty entry.
        switch (rng_() % 17) {
            case 0: return "phy:" + dev + "," + vdev + ",w";
            case 1: return "file:" + file + "," + vdev + ",w";
            case 2: return "tap:aio:" + file + "," + vdev + ",w";
            case 3: return "tap:qcow2:" + file + "," + vdev + ",w";
            case 4: return "tap2:tapdisk:vhd:" + file + "," + vdev + ",r";
            case 5: return "qcow2:" + file + "," + vdev + ",w";
            case 6: return dev + ",raw," + vdev + ",rw";
            case 7: return file + ",," + vdev;
            case 8: return file + ",qcow2," + vdev + ",rw,discard";
            case 9: return "format=raw, vdev=" + vdev + ", access=rw, target=" + dev;
            case 10:
                // Here target= comes last, where both readers agree. In the other order this
                // reader ends the target at the comma, while xl takes the rest of the entry.
                if (xl_forms_only_) return "vdev=" + vdev + ", format=qcow2, target=" + file;
                return "vdev=" + vdev + ", target=" + file + ", format=qcow2";
            case 11: return "vdev=" + vdev + ",backendtype=qdisk,target=" + file;
            case 12: return "phy:/dev/sr0," + vdev + ":cdrom,r";
            case 13: return "," + vdev + ":cdrom,r";
            case 14: return file + ",," + vdev + ",cdrom";
            case 15: return "vdev=" + vdev + ", devtype=cdrom, target=" + file;
            default: return "";
        }
    }

    std::string disk_line() {
        std::string line = pick({"disk = [", "disk=[", "  disk\t=  [\n"});
        int count = static_cast<int>(rng_() % 6);
        for (int i = 0; i < count; ++i) {
            std::string e = entry(i);
            // "/srv/it's.img" contains a single quote and so needs double quotes around it. No
            // form contains a double quote, so the result is well formed until mutate() changes
            // it.
            char quote = e.find('\'') != std::string::npos ? '"' : (coin(2) ? '\'' : '"');
            // One of the separators holds a commented-out entry with quotes and a "]" in it, which
            // must neither add a disk nor end the list.
            if (i > 0) line += pick({", ", ",\n    ", " ,\n# 'phy:/dev/old,xvdq,w' ]\n  ", ","});
            line += quote + e + quote;
        }
        // With a count of 0 the second ending leaves a list that has nothing but a comma in it.
        line += pick({" ]", ", ]", "\n]", " ] # disks"});
        return line;
    }

    std::mt19937 rng_;
    bool xl_forms_only_;
};

}  // namespace ruk
