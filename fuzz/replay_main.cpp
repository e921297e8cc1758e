// Runs a fuzz target once over every file of the folders and files named on
// the command line, as libFuzzer would, without libFuzzer.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"

namespace {

// Returns 1 for an unreadable file, which main adds to its failure count before going on to the
// next. The target's own return value is ignored: a finding shows itself by abort(), which ends
// the whole replay at that input.
int run_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return 1;
    }
    // The extra parentheses around the first iterator make this a variable; without them it would
    // parse as a function declaration.
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int inputs = 0, failed = 0;
    for (int i = 1; i < argc; ++i) {
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            fprintf(stderr, "replay: no such file or folder %s\n", argv[i]);
            return 1;
        }
        std::vector<std::string> files;
        if (S_ISDIR(st.st_mode)) {
            if (DIR* d = opendir(argv[i])) {
                while (struct dirent* e = readdir(d))
                    if (e->d_name[0] != '.') files.push_back(std::string(argv[i]) + "/" + e->d_name);
                closedir(d);
            }
            // readdir gives names in no fixed order, so sorting keeps the replay order the same
            // from run to run.
            std::sort(files.begin(), files.end());
        } else {
            files.push_back(argv[i]);
        }
        for (const auto& f : files) {
            failed += run_file(f);
            ++inputs;
        }
    }
    // An empty corpus folder counts as a failure, so it cannot pass for a successful replay.
    if (inputs == 0) {
        fprintf(stderr, "replay: no inputs\n");
        return 1;
    }
    printf("replayed %d inputs\n", inputs);
    return failed ? 1 : 0;
}
