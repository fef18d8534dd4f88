// Writes the shell completions and the manual page of qvtctl from the same
// CommandLineDefinition that qvtctl parses with, so that neither can offer an
// option or a command word the program does not have. What the definition
// cannot say (what each command prints, the exit statuses, the words a command
// takes as arguments) is kept in the tables below, and the generator refuses to
// run when those tables and the definition disagree.
//
// Usage: qvtctl_completion_generator OUTPUT_FOLDER
// Writes qvtctl.bash, _qvtctl, qvtctl-completion.ps1 and qvtctl.1 there.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <tclap/ZshCompletionOutput.h>

#include "cli/command_line.h"

namespace {

const char PROGRAM[] = "qvtctl";

// ---------------------------------------------------------------------------
// Tables kept beside the definition.

// How the arguments behind a command word complete: one list of words for
// each argument position, then whether the first argument is a folder.
struct CommandDoc {
    const char* word;
    const char* synopsis;  // roff: the arguments behind the word
    const char* text;      // roff: what the command does and prints
    std::vector<std::vector<std::string>> argumentWords;
    bool folderArgument;
};

const std::vector<CommandDoc>& CommandDocs() {
    static const std::vector<CommandDoc> docs = {
        {"getinfo", "",
         "Shows the card's name, its chassis, slot and PCI location, its unique "
         "registration number and its firmware version:\n"
         ".sp\n.RS 4\n.nf\n"
         "Device 1\n"
         "   QVT550\n"
         "   Chassis: 0, Slot: 3, Bus: 5, Device: 0, Function: 0\n"
         "   Unique Registration Number: 0x000000010000ABCD\n"
         "   FirmWare version: 2.3.4\n"
         ".fi\n.RE\n",
         {}, false},
        {"getmac", "",
         "Shows the MAC addresses of the two Ethernet ports, A (eth0) and B (eth1):\n"
         ".sp\n.RS 4\n.nf\n"
         "Device 1\n"
         "   MAC Address A: 00:1a:2b:3c:4d:5e\n"
         "   MAC Address B: 00:1a:2b:3c:4d:5f\n"
         ".fi\n.RE\n",
         {}, false},
        {"gettemp", "",
         "Shows the board temperature and the four CPU temperatures in whole degrees "
         "Celsius, truncated toward zero. The degree sign is the byte 0xF8, as in the "
         "console code pages 437 and 850:\n"
         ".sp\n.RS 4\n.nf\n"
         "Device 1\n"
         "   Board Temperature: 45\\[de]\n"
         "   CPU Temperatures: 51\\[de]C 52\\[de]C 50\\[de]C 49\\[de]C\n"
         ".fi\n.RE\n",
         {}, false},
        {"setip",
         "\\fIport\\fR \\fBdhcp\\fR | \\fIport\\fR \\fIaddress\\fR \\fInetmask\\fR "
         "[\\fIgateway\\fR [\\fIprimarydns\\fR [\\fIalternatedns\\fR]]]",
         "Sets the Ethernet port \\fIport\\fR (\\fBeth0\\fR or \\fBeth1\\fR) to DHCP, or to "
         "the static IPv4 settings given in dotted form. The card's current settings "
         "are read first; settings not given, and the other port, keep their values. "
         "Prints nothing on success.\n",
         {{"eth0", "eth1"}, {"dhcp"}}, false},
        {"getip", "",
         "Shows the IPv4 settings of both Ethernet ports; the mode is DHCP, Static or "
         "Auto:\n"
         ".sp\n.RS 4\n.nf\n"
         "Device 1\n"
         "eth0 Static\n"
         "   IP Address:   192.168.0.10\n"
         "   Netmask:      255.255.255.0\n"
         "   Gateway:      192.168.0.1\n"
         "   PrimaryDNS:   192.168.0.1\n"
         "   AlternateDNS: 0.0.0.0\n"
         "eth1 DHCP\n"
         "   .\\|.\\|.\n"
         ".fi\n.RE\n",
         {}, false},
        {"getlogs", "\\fIfolder\\fR",
         "Has the driver store the card's log files in \\fIfolder\\fR on this host; "
         "a relative folder is taken from the current directory. When every one of "
         "several cards is addressed (no \\fB\\-d\\fR), each card gets a sub-folder "
         "\\fIfolder\\fR\\e\\fBdevice\\fR\\fIN\\fR, which is created when it is "
         "missing; its parent must exist. Prints nothing on success.\n",
         {}, true},
        {"getnumcards", "",
         "Prints the number of cards found and ends with that number as the exit "
         "status; no card is selected and \\fB\\-d\\fR is not looked at:\n"
         ".sp\n.RS 4\n.nf\n"
         "Found 2 card(s) in the system\n"
         ".fi\n.RE\n",
         {}, false},
        {"setlog", "\\fBnone\\fR | \\fBfile\\fR | \\fBprint\\fR | \\fBall\\fR",
         "Sets where the card writes its logs (nowhere, to a file, printed, or both) "
         "and which logging features are on: those of the options \\fB\\-g\\fR, "
         "\\fB\\-n\\fR, \\fB\\-s\\fR, \\fB\\-l\\fR, \\fB\\-p\\fR, \\fB\\-x\\fR, "
         "\\fB\\-e\\fR, \\fB\\-r\\fR and \\fB\\-y\\fR that are given. Prints one "
         "\\(lqEnabling\\ .\\|.\\|.\\(rq line for each feature turned on, and "
         "\\(lqDisabling all logging\\(rq when none is or the method is "
         "\\fBnone\\fR.\n",
         {{"none", "file", "print", "all"}}, false},
        {"terminal", "",
         "Connects the console to the card's command shell: keys go to the card as "
         "they are typed, Ctrl+C included, and the shell's output is shown, until the "
         "card stops answering. With more than one card, \\fB\\-d\\fR must name the "
         "card. No \\(lqDevice\\(rq line is printed.\n",
         {}, false},
        {"getload", "",
         "Shows the card's load:\n"
         ".sp\n.RS 4\n.nf\n"
         "Device 1\n"
         "   Device load: 42%\n"
         ".fi\n.RE\n",
         {}, false},
    };
    return docs;
}

// What the manual adds to an option's own description.
struct OptionNote {
    const char* name;
    const char* text;  // roff
};

const OptionNote OPTION_NOTES[] = {
    {"device",
     "Card \\fIN\\fR, counted from 1 in the order in which the driver presents the "
     "cards, selects that card alone; 0, the default, selects every card. A number "
     "below 0 or above the card count ends with exit status \\-3."},
    {"gstreamer", "Read by \\fBsetlog\\fR: a filter that is not empty turns gstreamer "
                  "logging on."},
    {"net", "Read by \\fBsetlog\\fR: a filter that is not empty turns packet capture on."},
    {"kav", "Read by \\fBsetlog\\fR: a level other than 0 turns kav logging on. The "
            "default is 0."},
    {"longterm", "Read by \\fBsetlog\\fR."},
    {"pipeline", "Read by \\fBsetlog\\fR."},
    {"debug", "Read by \\fBsetlog\\fR."},
    {"encode", "Read by \\fBsetlog\\fR."},
    {"raw", "Read by \\fBsetlog\\fR."},
    {"system", "Read by \\fBsetlog\\fR."},
};

struct StatusDoc {
    const char* status;  // roff
    const char* text;    // roff
};

const StatusDoc EXIT_STATUSES[] = {
    {"0", "Success; also after \\fB\\-\\-help\\fR and \\fB\\-\\-version\\fR, and "
          "whenever \\fBterminal\\fR has ended."},
    {"\\fIN\\fR", "\\fBgetnumcards\\fR: the number of cards found, 0 when there is "
                  "none."},
    {"\\-1 (255)", "A command's arguments are missing or wrong, a log folder cannot be "
                   "resolved or created, or \\fBterminal\\fR is given no \\fB\\-d\\fR "
                   "while there are several cards. The run stops at the card where it "
                   "happens."},
    {"\\-2 (254)", "At least one card operation failed; the other selected cards were "
                   "still handled."},
    {"\\-3 (253)", "No card was found, or the card number given with \\fB\\-d\\fR is "
                   "below 0 or above the card count."},
    {"1", "The command line could not be parsed: no command word or an unknown one, "
          "an option without its value, a number that is not one, or an option given "
          "twice. The report goes to standard error."},
};

struct ExampleDoc {
    const char* command;  // roff
    const char* text;     // roff
};

const ExampleDoc EXAMPLES[] = {
    {"qvtctl getinfo", "Shows the identity of every card, one after the other."},
    {"qvtctl getip \\-d 2", "Shows the IPv4 settings of card 2 only."},
    {"qvtctl setip eth0 192.168.0.10 255.255.255.0",
     "Gives port eth0 of every card a static address and netmask."},
    {"qvtctl setip eth1 dhcp \\-d 1", "Sets port eth1 of card 1 to DHCP."},
    {"qvtctl setlog file \\-s 3 \\-g 4",
     "Logs to a file, with kav logging level 3 and gstreamer filter 4."},
    {"qvtctl getlogs c:\\elogs",
     "Stores the logs of each card in c:\\elogs\\edevice1, c:\\elogs\\edevice2, "
     "and so on."},
    {"qvtctl terminal \\-d 1", "Opens the command shell of card 1."},
    {"qvtctl getnumcards; echo $?", "Prints the card count; the exit status is the same number."},
};

// ---------------------------------------------------------------------------
// What the definition says.

enum class ValueKind { None, Number, Text };

struct Option {
    std::vector<std::string> spellings;  // "-d", "--device"
    std::string flag;                    // "d"; empty when there is none
    std::string name;
    std::string description;
    std::string typeText;                // "index"; empty for a switch
    ValueKind kind = ValueKind::None;
};

struct Model {
    std::vector<Option> options;  // in the library's list order
    std::vector<std::string> commands;
    std::string commandName, commandDescription;
    std::string argsName, argsDescription;
    std::string message, version;
};

[[noreturn]] void Fail(const std::string& why) { throw std::runtime_error(why); }

std::string WithoutRequiredLabel(const TCLAP::Arg& arg) {
    std::string text = arg.getDescription();
    const std::string label = "(required)  ";
    if (arg.isRequired() && text.compare(0, label.size(), label) == 0) text.erase(0, label.size());
    return text;
}

// The text between the angle brackets of an argument's short form: the type
// text of a value option, the constraint's words of the command word.
std::string TypeText(const TCLAP::Arg& arg) {
    const std::string id = arg.shortID();
    const auto open = id.find('<');
    const auto close = id.rfind('>');
    if (open == std::string::npos || close == std::string::npos || close < open)
        Fail("no type text in '" + id + "'");
    return id.substr(open + 1, close - open - 1);
}

// Words go into the scripts unquoted.
void CheckPlainWord(const std::string& word) {
    if (word.empty()) Fail("empty word");
    for (char c : word) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!plain) Fail("word '" + word + "' needs quoting");
    }
}

Model ReadDefinition(CommandLineDefinition& line) {
    Model model;
    model.message = line.cmd.getMessage();
    model.version = line.cmd.getVersion();
    model.commands.assign(std::begin(COMMAND_WORDS), std::end(COMMAND_WORDS));

    const TCLAP::Arg* command = nullptr;
    const TCLAP::Arg* args = nullptr;
    for (TCLAP::Arg* arg : line.cmd.getArgList()) {
        // The library writes an unlabeled argument's short form in angle brackets.
        if (arg->shortID().at(0) == '<') {
            (arg->acceptsMultipleValues() ? args : command) = arg;
            continue;
        }
        Option option;
        option.flag = arg->getFlag();
        option.name = arg->getName();
        option.description = arg->getDescription();
        if (!option.flag.empty()) option.spellings.push_back(TCLAP::Arg::flagStartString() + option.flag);
        option.spellings.push_back(TCLAP::Arg::nameStartString() + option.name);
        for (const std::string& spelling : option.spellings) CheckPlainWord(spelling);
        if (arg->isValueRequired()) {
            option.typeText = TypeText(*arg);
            if (dynamic_cast<TCLAP::ValueArg<std::int32_t>*>(arg) != nullptr)
                option.kind = ValueKind::Number;
            else if (dynamic_cast<TCLAP::ValueArg<std::string>*>(arg) != nullptr)
                option.kind = ValueKind::Text;
            else
                Fail("option '" + option.name + "' has a value of a kind not handled here");
        }
        model.options.push_back(option);
    }
    if (command == nullptr || args == nullptr) Fail("the command word or its arguments are missing");
    model.commandName = command->getName();
    model.commandDescription = WithoutRequiredLabel(*command);
    model.argsName = args->getName();
    model.argsDescription = WithoutRequiredLabel(*args);

    // The constraint is what qvtctl really accepts; COMMAND_WORDS must be it.
    std::string joined;
    for (const std::string& word : model.commands) {
        CheckPlainWord(word);
        joined += (joined.empty() ? "" : "|") + word;
    }
    if (TypeText(*command) != joined)
        Fail("COMMAND_WORDS differ from the command word constraint '" + TypeText(*command) + "'");

    // Every command word documented once, and nothing else.
    std::set<std::string> words(model.commands.begin(), model.commands.end());
    std::set<std::string> documented;
    for (const CommandDoc& doc : CommandDocs()) {
        if (words.count(doc.word) == 0) Fail(std::string("documented command '") + doc.word + "' does not exist");
        if (!documented.insert(doc.word).second) Fail(std::string("command '") + doc.word + "' documented twice");
        for (const auto& position : doc.argumentWords)
            for (const std::string& word : position) CheckPlainWord(word);
    }
    for (const std::string& word : model.commands)
        if (documented.count(word) == 0) Fail("command '" + word + "' is not documented");
    for (const OptionNote& note : OPTION_NOTES) {
        bool found = false;
        for (const Option& option : model.options) found = found || option.name == note.name;
        if (!found) Fail(std::string("note for option '") + note.name + "' that does not exist");
    }
    return model;
}

const CommandDoc& DocOf(const std::string& word) {
    for (const CommandDoc& doc : CommandDocs())
        if (word == doc.word) return doc;
    Fail("command '" + word + "' is not documented");
}

std::string Joined(const std::vector<std::string>& words, const std::string& between = " ") {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : between) + word;
    return text;
}

std::vector<std::string> Spellings(const Model& model, bool valueOptionsOnly) {
    std::vector<std::string> spellings;
    for (const Option& option : model.options)
        if (!valueOptionsOnly || option.kind != ValueKind::None)
            spellings.insert(spellings.end(), option.spellings.begin(), option.spellings.end());
    return spellings;
}

// Flags of the switches, which the library also takes joined behind one dash.
std::string SwitchFlags(const Model& model) {
    std::string flags;
    for (const Option& option : model.options)
        if (option.kind == ValueKind::None && option.flag.size() == 1 &&
            option.flag != TCLAP::Arg::flagStartString())
            flags += option.flag;
    return flags;
}

// The option that stops option recognition: its flag is the flag start itself.
std::vector<std::string> RestMarkers(const Model& model) {
    for (const Option& option : model.options)
        if (option.flag == TCLAP::Arg::flagStartString()) return option.spellings;
    return {};
}

// ---------------------------------------------------------------------------
// bash

std::string Bash(const Model& model) {
    std::ostringstream out;
    out << "# bash completion for " << PROGRAM << "                              -*- shell-script -*-\n"
        << "# Generated from the " << PROGRAM << " command-line definition; do not edit.\n"
        << "\n"
        << "_" << PROGRAM << "()\n"
        << "{\n"
        << "    local cur=${COMP_WORDS[COMP_CWORD]}\n"
        << "    local options='" << Joined(Spellings(model, false)) << "'\n"
        << "    local value_options=' " << Joined(Spellings(model, true)) << " '\n"
        << "    local rest_markers=' " << Joined(RestMarkers(model)) << " '\n"
        << "    local commands='" << Joined(model.commands) << "'\n"
        << "    local i word command='' position=0 rest=''\n"
        << "    COMPREPLY=()\n"
        << "\n"
        << "    # Options may stand anywhere; each value option takes the next word,\n"
        << "    # whatever it looks like. The first other word is the command word.\n"
        << "    for (( i = 1; i < COMP_CWORD; i++ )); do\n"
        << "        word=${COMP_WORDS[i]}\n"
        << "        if [[ -z $rest ]]; then\n"
        << "            if [[ $rest_markers == *\" $word \"* ]]; then\n"
        << "                rest=1\n"
        << "                continue\n"
        << "            fi\n"
        << "            if [[ $value_options == *\" $word \"* ]]; then\n"
        << "                (( i + 1 == COMP_CWORD )) && return 0  # a number or a text\n"
        << "                i=$(( i + 1 ))\n"
        << "                continue\n"
        << "            fi\n"
        << "            if [[ \" $options \" == *\" $word \"* || $word =~ ^-[" << SwitchFlags(model)
        << "]+$ ]]; then\n"
        << "                continue\n"
        << "            fi\n"
        << "        fi\n"
        << "        if [[ -z $command ]]; then\n"
        << "            command=$word\n"
        << "        else\n"
        << "            position=$(( position + 1 ))\n"
        << "        fi\n"
        << "    done\n"
        << "\n"
        << "    if [[ -z $rest && $cur == -* ]]; then\n"
        << "        mapfile -t COMPREPLY < <(compgen -W \"$options\" -- \"$cur\")\n"
        << "        return 0\n"
        << "    fi\n"
        << "    if [[ -z $command ]]; then\n"
        << "        mapfile -t COMPREPLY < <(compgen -W \"$commands\" -- \"$cur\")\n"
        << "        return 0\n"
        << "    fi\n"
        << "    case \"$command $position\" in\n";
    for (const std::string& word : model.commands) {
        const CommandDoc& doc = DocOf(word);
        for (std::size_t p = 0; p < doc.argumentWords.size(); ++p)
            out << "        '" << word << " " << p << "')\n"
                << "            mapfile -t COMPREPLY < <(compgen -W '" << Joined(doc.argumentWords[p])
                << "' -- \"$cur\") ;;\n";
        if (doc.folderArgument)
            out << "        '" << word << " 0')\n"
                << "            compopt -o filenames 2>/dev/null || :\n"
                << "            mapfile -t COMPREPLY < <(compgen -d -- \"$cur\") ;;\n";
    }
    out << "    esac\n"
        << "    return 0\n"
        << "}\n"
        << "complete -F _" << PROGRAM << " " << PROGRAM << " " << PROGRAM << ".exe\n";
    return out.str();
}

// ---------------------------------------------------------------------------
// PowerShell

std::string PsQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += (c == '\'') ? std::string("''") : std::string(1, c);
    return quoted + "'";
}

std::string PsList(const std::vector<std::string>& words) {
    std::vector<std::string> quoted;
    for (const std::string& word : words) quoted.push_back(PsQuoted(word));
    return "@(" + Joined(quoted, ", ") + ")";
}

std::string PowerShell(const Model& model) {
    std::ostringstream out;
    out << "# PowerShell argument completion for " << PROGRAM << ".\n"
        << "# Generated from the " << PROGRAM << " command-line definition; do not edit.\n"
        << "# Load it into a session, or from $PROFILE:  . <path>\\" << PROGRAM << "-completion.ps1\n"
        << "\n"
        << "Register-ArgumentCompleter -Native -CommandName " << PROGRAM << "," << PROGRAM
        << ".exe -ScriptBlock {\n"
        << "    param($wordToComplete, $commandAst, $cursorPosition)\n"
        << "    $wordToComplete = [string]$wordToComplete\n"
        << "\n"
        << "    $options = " << PsList(Spellings(model, false)) << "\n"
        << "    $valueOptions = " << PsList(Spellings(model, true)) << "\n"
        << "    $restMarkers = " << PsList(RestMarkers(model)) << "\n"
        << "    $commands = " << PsList(model.commands) << "\n"
        << "    # Option and command words are case-sensitive.\n"
        << "    $tips = [hashtable]::new([StringComparer]::Ordinal)\n";
    for (const Option& option : model.options)
        for (const std::string& spelling : option.spellings)
            out << "    $tips[" << PsQuoted(spelling) << "] = " << PsQuoted(option.description) << "\n";
    for (const std::string& word : model.commands)
        out << "    $tips[" << PsQuoted(word) << "] = " << PsQuoted(model.commandDescription) << "\n";
    out << "\n"
        << "    # The words before the one being completed, without the program's name.\n"
        << "    $words = @($commandAst.CommandElements |\n"
        << "        Where-Object { $_.Extent.EndOffset -lt $cursorPosition } |\n"
        << "        Select-Object -Skip 1 | ForEach-Object { $_.Extent.Text })\n"
        << "\n"
        << "    # Options may stand anywhere; each value option takes the next word,\n"
        << "    # whatever it looks like. The first other word is the command word.\n"
        << "    $command = $null\n"
        << "    $position = 0\n"
        << "    $rest = $false\n"
        << "    for ($i = 0; $i -lt $words.Count; $i++) {\n"
        << "        $word = $words[$i]\n"
        << "        if (-not $rest) {\n"
        << "            if ($restMarkers -ccontains $word) { $rest = $true; continue }\n"
        << "            if ($valueOptions -ccontains $word) {\n"
        << "                if ($i + 1 -ge $words.Count) { return }  # a number or a text\n"
        << "                $i++\n"
        << "                continue\n"
        << "            }\n"
        << "            if ($options -ccontains $word -or $word -cmatch '^-[" << SwitchFlags(model)
        << "]+$') { continue }\n"
        << "        }\n"
        << "        if ($null -eq $command) { $command = $word } else { $position++ }\n"
        << "    }\n"
        << "\n"
        << "    $candidates = @()\n"
        << "    $kind = 'ParameterValue'\n"
        << "    if (-not $rest -and $wordToComplete.StartsWith('-')) {\n"
        << "        $candidates = $options\n"
        << "        $kind = 'ParameterName'\n"
        << "    } elseif ($null -eq $command) {\n"
        << "        $candidates = $commands\n"
        << "    } else {\n"
        << "        switch -CaseSensitive (\"$command $position\") {\n";
    for (const std::string& word : model.commands) {
        const CommandDoc& doc = DocOf(word);
        for (std::size_t p = 0; p < doc.argumentWords.size(); ++p)
            out << "            " << PsQuoted(word + " " + std::to_string(p)) << " { $candidates = "
                << PsList(doc.argumentWords[p]) << " }\n";
        if (doc.folderArgument)
            out << "            " << PsQuoted(word + " 0") << " {\n"
                << "                $cut = $wordToComplete.LastIndexOfAny([char[]]'\\/:')\n"
                << "                $prefix = $wordToComplete.Substring(0, $cut + 1)\n"
                << "                Get-ChildItem -Path ($wordToComplete + '*') -Directory -Force "
                   "-ErrorAction SilentlyContinue |\n"
                << "                    ForEach-Object {\n"
                << "                        $text = $prefix + $_.Name\n"
                << "                        if ($text -match '[\\s''`$]') { $text = \"'\" + "
                   "$text.Replace(\"'\", \"''\") + \"'\" }\n"
                << "                        [System.Management.Automation.CompletionResult]::new("
                   "$text, $_.Name, 'ProviderContainer', $_.FullName)\n"
                << "                    }\n"
                << "                return\n"
                << "            }\n";
    }
    out << "        }\n"
        << "    }\n"
        << "    foreach ($candidate in $candidates) {\n"
        << "        if ($candidate.StartsWith($wordToComplete, [StringComparison]::Ordinal)) {\n"
        << "            $tip = if ($tips.ContainsKey($candidate)) { $tips[$candidate] } else { $candidate }\n"
        << "            [System.Management.Automation.CompletionResult]::new($candidate, $candidate, "
           "$kind, $tip)\n"
        << "        }\n"
        << "    }\n"
        << "}\n";
    return out.str();
}

// ---------------------------------------------------------------------------
// zsh: the library's own completion output for the command line.

std::string Zsh(CommandLineDefinition& line) {
    // The output names the program after the parsed argument vector, so the
    // definition is given a command line that it accepts.
    std::vector<std::string> argv = {PROGRAM, COMMAND_WORDS[0]};
    line.cmd.parse(argv);
    std::ostringstream out;
    std::streambuf* const saved = std::cout.rdbuf(out.rdbuf());
    TCLAP::ZshCompletionOutput zsh;
    zsh.usage(line.cmd);
    std::cout.rdbuf(saved);
    return out.str();
}

// ---------------------------------------------------------------------------
// Manual page

// Text from the definition as roff: backslashes and dashes escaped, and no
// line that starts as a request.
std::string Roff(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

std::string RoffOption(const Option& option) {
    std::string text;
    for (const std::string& spelling : option.spellings) {
        if (!text.empty()) text += ", ";
        text += "\\fB" + Roff(spelling) + "\\fR";
        if (option.kind != ValueKind::None) text += " \\fI" + Roff(option.typeText) + "\\fR";
    }
    return text;
}

std::string Manual(const Model& model) {
    std::ostringstream out;
    out << ".\\\" Generated from the " << PROGRAM << " command-line definition; do not edit.\n"
        << ".TH QVTCTL 1 \"\" \"" << PROGRAM << " " << Roff(model.version) << "\" \"User Commands\"\n"
        << ".nh\n"
        << ".\\\" Devices without a degree sign show the letter o.\n"
        << ".if !c\\[de] .char \\[de] o\n"
        << ".ad l\n"
        << ".SH NAME\n"
        << PROGRAM << " \\- query and configure QVT550 PCIe cards\n"
        << ".SH SYNOPSIS\n"
        << ".B " << PROGRAM << "\n";
    for (const Option& option : model.options) {
        out << "[\\fB" << Roff(option.spellings.front()) << "\\fR";
        if (option.kind != ValueKind::None) out << " \\fI" << Roff(option.typeText) << "\\fR";
        out << "]\n";
    }
    out << "\\fI" << Roff(model.commandName) << "\\fR [\\fI" << Roff(model.argsName) << "\\fR .\\|.\\|.]\n"
        << ".SH DESCRIPTION\n"
        << Roff(model.message) << ".\n"
        << ".PP\n"
        << ".B " << PROGRAM << "\n"
        << "queries and configures the QVT550 cards of this host through their kernel "
           "driver. It finds every card present, runs the command on the card selected "
           "with \\fB\\-d\\fR, or on each card in turn, and prints what it learned to "
           "standard output. For every command but \\fBgetnumcards\\fR and "
           "\\fBterminal\\fR, the output of each card begins with the line "
           "\\(lqDevice\\ \\fIN\\fR\\(rq, \\fIN\\fR being the card's number. A card "
           "operation that fails prints a line beginning \\(lqFailed to\\(rq, and the "
           "other cards are still handled.\n"
        << ".PP\n"
        << "Command words and options are case-sensitive and are not abbreviated. An "
           "option's value is the word after it: \\fB\\-d 2\\fR, not \\fB\\-d2\\fR. "
           "Options may stand before or after the command word, switches may be joined "
           "(\\fB\\-lp\\fR), and every word after \\fB\\-\\-\\fR is an argument.\n"
        << ".SH COMMANDS\n"
        << "\\fI" << Roff(model.commandName) << "\\fR: " << Roff(model.commandDescription)
        << ", one of the words below. \\fI" << Roff(model.argsName) << "\\fR: "
        << Roff(model.argsDescription) << "; commands that take none ignore them.\n";
    for (const std::string& word : model.commands) {
        const CommandDoc& doc = DocOf(word);
        out << ".TP\n"
            << "\\fB" << word << "\\fR";
        if (*doc.synopsis != '\0') out << " " << doc.synopsis;
        out << "\n" << doc.text;
    }
    out << ".SH OPTIONS\n";
    for (const Option& option : model.options) {
        out << ".TP\n" << RoffOption(option) << "\n" << Roff(option.description);
        const std::string& d = option.description;
        if (!d.empty() && d.back() != '.') out << ".";
        out << "\n";
        for (const OptionNote& note : OPTION_NOTES)
            if (option.name == note.name) out << note.text << "\n";
    }
    out << ".SH \"EXIT STATUS\"\n"
        << "The exit status is a signed 32-bit number. A shell that keeps 8 bits of it "
           "shows \\-1, \\-2 and \\-3 as 255, 254 and 253; on Windows they are "
           "4294967295, 4294967294 and 4294967293 read as unsigned.\n";
    for (const StatusDoc& status : EXIT_STATUSES) out << ".TP\n.B " << status.status << "\n" << status.text << "\n";
    out << ".SH EXAMPLES\n";
    for (const ExampleDoc& example : EXAMPLES)
        out << ".TP\n.B " << example.command << "\n" << example.text << "\n";
    return out.str();
}

void Write(const std::string& folder, const std::string& file, const std::string& text) {
    const std::string path = folder + "/" + file;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) Fail("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    try {
        CommandLineDefinition line;
        const Model model = ReadDefinition(line);
        // Everything is built before anything is written, so a refusal leaves
        // no half set of files behind.
        const std::string bash = Bash(model);
        const std::string powershell = PowerShell(model);
        const std::string manual = Manual(model);
        const std::string zsh = Zsh(line);
        Write(argv[1], "qvtctl.bash", bash);
        Write(argv[1], "_qvtctl", zsh);
        Write(argv[1], "qvtctl-completion.ps1", powershell);
        Write(argv[1], "qvtctl.1", manual);
    } catch (const TCLAP::ArgException& e) {
        std::fprintf(stderr, "%s: %s for arg %s\n", argv[0], e.error().c_str(), e.argId().c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return 0;
}
