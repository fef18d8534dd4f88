#pragma once
// What the completion and manual generators know about one program: its TCLAP
// command line, read into a Definition, and the documentation the command line
// cannot hold, in a ProgramDoc. Every output format (formats.h) is a function
// of the two, so a second program gets its files by supplying its own
// command line and ProgramDoc (see GenerateFiles in formats.h).

#include <memory>
#include <string>
#include <vector>

#include <tclap/CmdLine.h>

namespace completion {

// One command word: how the words behind it complete and what the manual says.
struct CommandDoc {
    std::string word;
    std::string synopsis;  // roff: the arguments behind the word; may be empty
    std::string text;      // roff: what the command does and prints
    std::vector<std::vector<std::string>> argumentWords;  // the words of each argument position
    bool folderArgument;   // the first argument is a folder
};

// What the manual adds to an option's own description.
struct OptionNote {
    std::string name;
    std::string text;  // roff
};

struct StatusDoc {
    std::string status;  // roff
    std::string text;    // roff
};

struct ExampleDoc {
    std::string command;  // roff
    std::string text;     // roff
};

// A subcommand: the words behind the program's name that lead to it, and its
// own command line, by which the words after them complete.
struct SubcommandDoc {
    std::vector<std::string> path;       // {"service", "install", "serve"}
    TCLAP::CmdLine* cmd = nullptr;       // null: a word that only leads to further words
    std::vector<std::string> parseArgs;  // arguments after the path that cmd accepts
    bool folderArgument = false;         // cmd's unlabeled argument is a folder
};

// An option whose value is a list of these words joined by `separator`.
struct ListValueDoc {
    std::string option;  // the option's name, in every command line that has it
    char separator;
    std::vector<std::string> words;
};

struct ProgramDoc {
    std::string program;      // names the files and the shell functions
    std::string section;      // of the manual
    std::string summary;      // roff: the NAME line after the dash
    std::string preamble;     // roff requests before NAME; may be empty
    std::string description;  // roff: DESCRIPTION after the command line's message
    std::vector<CommandDoc> commands;  // one for each command word, in any order
    std::vector<OptionNote> optionNotes;
    std::string exitIntro;    // roff: EXIT STATUS before the table
    std::vector<StatusDoc> exitStatuses;
    std::vector<ExampleDoc> examples;
    std::vector<SubcommandDoc> subcommands;  // longer paths after their leading words
    std::vector<ListValueDoc> listValues;
};

enum class ValueKind { None, Number, Text };

struct Option {
    std::vector<std::string> spellings;  // "-d", "--device"
    std::string flag;                    // "d"; empty when there is none
    std::string name;
    std::string description;
    std::string typeText;                // "index"; empty for a switch
    // The words a value must be one of ("json|csv|prometheus" of a constraint);
    // empty when any value goes.
    std::vector<std::string> values;
    ValueKind kind = ValueKind::None;
    // The words of a list value ("card,name"), and what joins them; empty
    // when the value is no list.
    std::vector<std::string> listWords;
    char listSeparator = ',';
};

struct Definition;

// A subcommand as read from its command line.
struct Subcommand {
    std::vector<std::string> path;
    std::shared_ptr<const Definition> definition;  // null: leads only to `next`
    std::vector<std::string> next;                 // the words that may follow the path
    bool folderArgument = false;
};

// A program without command words has no unlabeled arguments, and the
// command and argument fields stay empty.
struct Definition {
    std::vector<Option> options;  // in the library's list order
    std::vector<std::string> commands;
    std::string commandName, commandDescription;
    std::string argsName, argsDescription;
    std::string message, version;
    // A command line without command words may have one unlabeled argument.
    std::string argumentName, argumentDescription;
    std::vector<Subcommand> subcommands;  // the doc's, longest paths first
    std::vector<std::string> firstWords;  // the words that begin a subcommand
};

// Reads the command line and checks it against the documentation: the words
// are the command word's constraint, each is documented once, and every note
// names an option. Throws std::runtime_error when they disagree.
Definition ReadDefinition(TCLAP::CmdLine& cmd, const std::vector<std::string>& commandWords,
                          const ProgramDoc& doc);

// Helpers the formats share.
// "_qvtmon" for the program, "_qvtmon_service_install" for a subcommand.
std::string FunctionName(const ProgramDoc& doc, const std::vector<std::string>& path);
bool AnyValueWords(const Definition& definition);
[[noreturn]] void Fail(const std::string& why);
const CommandDoc& DocOf(const ProgramDoc& doc, const std::string& word);
std::string Joined(const std::vector<std::string>& words, const std::string& between = " ");
std::vector<std::string> Spellings(const Definition& definition, bool valueOptionsOnly);
// Flags of the switches, which the library also takes joined behind one dash.
std::string SwitchFlags(const Definition& definition);
// The option that stops option recognition: its flag is the flag start itself.
std::vector<std::string> RestMarkers(const Definition& definition);

}  // namespace completion
