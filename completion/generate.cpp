#include <cstdio>
#include <exception>
#include <fstream>

#include "completion/formats.h"

namespace completion {

namespace {

void Write(const std::string& folder, const std::string& file, const std::string& text) {
    const std::string path = folder + "/" + file;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) Fail("cannot write " + path);
}

}  // namespace

int GenerateFiles(int argc, char** argv, TCLAP::CmdLine& cmd,
                  const std::vector<std::string>& commandWords, const ProgramDoc& doc) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    try {
        const Definition definition = ReadDefinition(cmd, commandWords, doc);
        // Everything is built before anything is written, so a refusal leaves
        // no half set of files behind.
        const std::string bash = BashCompletion(definition, doc);
        const std::string powershell = PowerShellCompletion(definition, doc);
        const std::string manual = ManualPage(definition, doc);
        const std::string zsh = ZshCompletion(cmd, definition, doc);
        Write(argv[1], doc.program + ".bash", bash);
        Write(argv[1], "_" + doc.program, zsh);
        Write(argv[1], doc.program + "-completion.ps1", powershell);
        Write(argv[1], doc.program + "." + doc.section, manual);
    } catch (const TCLAP::ArgException& e) {
        std::fprintf(stderr, "%s: %s for arg %s\n", argv[0], e.error().c_str(), e.argId().c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return 0;
}

}  // namespace completion
