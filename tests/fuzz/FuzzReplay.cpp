// Runs the fuzz entry over seed files (and over every file in seed directories) without
// libFuzzer, so a normal build and ctest replay the corpus.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool replayFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    size_t replayed = 0;
    int failed = 0;
    LLVMFuzzerTestOneInput(nullptr, 0);
    ++replayed;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path p(argv[i]);
        std::error_code ec;
        if (std::filesystem::is_directory(p, ec)) {
            for (const auto& entry : std::filesystem::directory_iterator(p))
                if (entry.is_regular_file())
                    replayFile(entry.path()) ? ++replayed : ++failed;
        } else {
            replayFile(p) ? ++replayed : ++failed;
        }
    }
    printf("%zu inputs replayed, %d unreadable\n", replayed, failed);
    return failed ? 1 : 0;
}
