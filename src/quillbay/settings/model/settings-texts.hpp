/*
 * Holds the pane's wording as compile-time constants, which any number of sources can include and
 * share. Some are whole sentences, some are fragments that other text is joined to, and a few come
 * from shared text headers. The departures table at the end pairs the other platform's wording
 * with the constant used here, by name, so an edit to a constant reaches the table by itself. A
 * text that starts to differ from the other platform needs its own entry, placed after the
 * constant is declared.
 */
#pragma once
// Every text the settings pane shows, named by where it shows. The pane's rules (the
// screen-recording notes, the uninstall line) keep theirs beside the rules that choose them.
// The table at the end lists every text that departs from the other platform's wording.

#include "platform/text/departure.hpp"
#include "platform/text/desktop-texts.hpp"
#include "quillbay/ai/model/ai-texts.hpp"

namespace quillbay::settings::texts {

// Sections.
inline constexpr const char* recording = "Recording";
// Says "this computer" where the other platform names its own machine, hence its entry in
// departures; modelsSubtitle and aiOpensFolder differ in the same way.
inline constexpr const char* recordingFootnote = "Quillbay keeps this computer's display awake for as long as it is recording.";
inline constexpr const char* dictation = "Dictation";
inline constexpr const char* useWithAI = "Use with AI";
inline constexpr const char* general = "General";
inline constexpr const char* storage = "Storage";

// Recording.
inline constexpr const char* microphone = "Microphone";
// Names no settings page, so it holds on both platforms and has no entry in departures, unlike the
// label below, which says where to go.
inline constexpr const char* microphoneBlocked = "Needs Microphone permission. Grant it, then reopen Quillbay.";
inline constexpr const char* microphoneAllowLabel = "Allow the microphone in your desktop's sound settings, then reopen Quillbay";
// Completes a sentence: the text in front brings no punctuation or space of its own, so "USB mic"
// becomes "USB mic, the input chosen in your desktop's sound settings."
inline constexpr const char* microphoneInputSuffix = ", the input chosen in your desktop's sound settings.";
inline constexpr const char* screenRecording = "Screen Recording";
inline constexpr const char* screenRecordingSubtitle = "Recordings capture system audio as well as the mic, so calls get both sides.";
// The remedy here is another kind of session, not a permission switch, in line with
// screenRecordingMissingNote; the two should keep giving the same advice.
inline constexpr const char* screenRecordingAllowLabel = "Log in to an X11 session for system audio, then reopen Quillbay";
inline constexpr const char* allowed = "Allowed";
inline constexpr const char* models = "Transcription models";
// Gives no number, so it fits one missing model as well as several, but it is untrue once all of
// them are downloaded.
inline constexpr const char* modelsSubtitle = "Not all of them are on this computer yet.";
inline constexpr const char* downloadAll = "Download all";

// Dictation. The shortcut texts name the Command key; the design kit names it for this keyboard.
inline constexpr const char* dictationSubtitle = "Double-tap \u2318, speak, and the words are typed into whatever you're writing in.";
inline constexpr const char* shortcut = "Shortcut";
// The escape is the Command key's sign, which dictationSubtitle also holds; a change to the
// shortcut has to reach both texts.
inline constexpr const char* shortcutSubtitle = "Double-tap \u2318";
inline constexpr const char* accessibility = "Accessibility";
inline constexpr const char* notAllowed = "Not allowed";
inline constexpr const char* accessibilityCaption = "To hear the double-tap and type into other apps.";

// General.
inline constexpr const char* openAtLogin = "Open Quillbay at login";
inline constexpr const char* openAtLoginSubtitle = "Ready in the notch after every restart.";
// The compiler joins the two literals with nothing between them, so the space that ends the first
// one has to stay. The same goes for the other texts split over lines.
inline constexpr const char* loginItemFailure =
    "Quillbay could not add itself to your login items. Add it to the programs your desktop starts at login, in its "
    "startup applications settings.";
inline constexpr const char* menuBar = "Show in the menu bar";
// This text and the next describe the two positions of one switch, so they are edited as a pair.
inline constexpr const char* menuBarShown = "Record, Library and Settings, one click away.";
inline constexpr const char* menuBarHidden = "Hover the notch to open Quillbay. Right-click it to quit.";
// For the case where the notch is off: hiding the menu bar icon as well would leave no way to open
// Quillbay, as the text itself says.
inline constexpr const char* menuBarKept = "Kept while the notch is off — it's the only way back.";
inline constexpr const char* notch = "Show the notch";
inline constexpr const char* notchShown = "Hover the top of the screen to record, or open your library.";
// Holds only while the menu bar icon is shown, which is the promise menuBarKept makes.
inline constexpr const char* notchHidden = "Menu bar only. Library and Settings still open from there.";
inline constexpr const char* stealth = "Stealth mode";
// Says "may" where the other platform's text states its indicator as a fact, because Linux
// desktops differ in whether they show one.
inline constexpr const char* stealthSubtitle =
    "Record with no timer, no dot and no glow. Your desktop may still show its own microphone indicator.";
inline constexpr const char* tour = "Welcome Tour";
inline constexpr const char* tourSubtitle = "Walk through setup again, from the first step.";
inline constexpr const char* startTour = "Start tour";
inline constexpr const char* hideMenuBarMessage = "Hide the menu bar icon?";
// Takes for granted that the notch is on; with the notch off, menuBarKept applies and this
// question has no place.
inline constexpr const char* hideMenuBarInformative = "Quillbay will only be reachable by hovering the notch. Right-click it to quit.";
inline constexpr const char* hideIt = "Hide It";
inline constexpr const char* cancel = "Cancel";

// Updates.
inline constexpr const char* updateChecks = "Check for updates once a day";
inline constexpr const char* updateChecksOn = "You'll be told when a new version is out.";
// Quotes the button's text from checkNow. Nothing in the code ties the two, so renaming the button
// means editing this sentence too.
inline constexpr const char* updateChecksOff = "You won't be told about new versions. Check now still works whenever you press it.";
inline constexpr const char* checkNow = "Check now";
inline constexpr const char* install = "Install";

// Storage.
inline constexpr const char* notesFolder = "Notes folder";
inline constexpr const char* copyPath = "Copy path";
// Says in full what the short copyPath leaves to its surroundings; chooseLabel and changeLabel do
// the same for choose and change.
inline constexpr const char* copyPathLabel = "Copy the notes folder's path";
inline constexpr const char* copied = "Copied";
inline constexpr const char* pathCopied = "Path copied";
inline constexpr const char* openFolder = "Open folder";
inline constexpr const char* voiceMemos = "Voice Memos";
inline constexpr const char* commandLineTool = "Command-line tool";
// This text and the next two answer to the three values of ToolState, which commandLineToolState
// picks; a further state would need a text of its own.
inline constexpr const char* toolNotCarried = "Not included in this build.";
inline constexpr const char* toolAvailable = "Adds the quill command to your terminal, to import and manage notes.";
inline constexpr const char* toolInstalled = "The quill command is ready in your terminal.";
inline constexpr const char* installed = "Installed";
inline constexpr const char* copyCommand = "Copy command";

// Use with AI.
inline constexpr const char* aiApp = "Your AI app";
inline constexpr const char* aiAppNotChosen = "Not chosen yet. Ask AI asks you the first time.";
// AI apps come in two kinds, those that open a folder and those that take pasted text, and this
// line and the next tell them apart.
inline constexpr const char* aiOpensFolder = "It opens a folder on this computer.";
inline constexpr const char* aiTakesPaste = "It takes what you paste into a chat.";
inline constexpr const char* choose = "Choose";
inline constexpr const char* change = "Change";
inline constexpr const char* chooseLabel = "Choose your AI app";
inline constexpr const char* changeLabel = "Change your AI app";
inline constexpr const char* fullGuide = "Full guide";
// Ends in "on" and a space because the name of the place follows directly; trimming the space
// would run the words together.
inline constexpr const char* fullGuideHelpPrefix = "Step-by-step guides for each AI app, on ";
inline constexpr const char* fullGuideLabel = "Full guide, opens in your browser";
inline constexpr const char* aiFolder = "AI folder";
// The menu sign is typed as itself, not as an escape, so this source has to stay in UTF-8.
inline constexpr const char* aiFolderEmpty = "Empty. Add recordings from a note's ⋯ menu, or right-click one in the Library.";
// Another ending for text put before it: "3 recordings" becomes "3 recordings, copied for your AI
// app to read."
inline constexpr const char* aiFolderCopiedSuffix = ", copied for your AI app to read.";
using platform::desktopTexts::showInFileManager;
// The matching showInFileManager comes from the shared desktop texts, so a new term for the file
// manager there has to be repeated here by hand.
inline constexpr const char* showInFileManagerHelp = "Show the AI folder in the file manager";
// Says what goes and what stays, since emptying the folder takes out copies and leaves the library
// alone; both halves matter to someone deciding.
inline constexpr const char* emptyQuestion =
    "Take every recording out of the AI folder? Your notes, transcripts and recordings stay in your library.";
inline constexpr const char* emptyTheFolder = "Empty the folder";
// The same words as emptyTheFolder with an ellipsis, the usual sign that a question comes before
// anything happens.
inline constexpr const char* emptyTheFolderEllipsis = "Empty the folder…";
inline constexpr const char* includeMedia = "Include audio and video";
// Describes the switch when on, and the next text when off; both speak of what a copy holds, not
// of the library.
inline constexpr const char* includeMediaOn = "Copies take each recording's audio and video too.";
inline constexpr const char* includeMediaOff = "Copies are the note and its transcript only.";
inline constexpr const char* wholeLibrary = "Your whole library";
inline constexpr const char* wholeLibrarySubtitle = "A prompt that points your AI app at every recording.";
// The last sentence rests on the two kinds of app above: one that fits aiTakesPaste cannot follow
// a prompt that points at a folder.
inline constexpr const char* wholeLibraryWarning =
    "This gives the AI app every recording, audio included. Only an app that opens a folder can use it.";
inline constexpr const char* copyPrompt = "Copy prompt";
inline constexpr const char* copyPromptHelp = "Copy a prompt for your AI app";
inline constexpr const char* changeApp = "Change app";
// The AI windows say the same.
inline constexpr const char* aiFootnote = ai::texts::privacyNote;

// The pane's rules' texts.
// The version line without both numbers, before the build date.
inline constexpr const char* notAPackagedRelease = "Not a packaged release · Built ";
// Reaches the pane through Grants::of, which puts it in screenRecordingNote while screen recording
// is not granted, including before anything is known. The settings-rules header gives it a second
// name that points here, so the wording is changed in this one place.
inline constexpr const char* screenRecordingMissingNote =
    "System audio needs an X11 session (XWayland included) — until then, recordings are mic-only.";
// "~/" and "quill" are held together by a word joiner.
inline constexpr const char* uninstallLine =
    "To uninstall, remove its package, or delete the folder it was built in. Your notes stay in ~/\u2060quill.";

// Where this build says what is true here; an empty text is not shown at all.
inline constexpr platform::Departure departures[] = {
    {"Quillbay keeps this Mac's display awake for as long as it is recording.", recordingFootnote},
    {"Allow Microphone in System Settings, then reopen Quillbay", microphoneAllowLabel},
    {", the input chosen in System Settings → Sound.", microphoneInputSuffix},
    {"Allow Screen Recording in System Settings, then reopen Quillbay", screenRecordingAllowLabel},
    {"Not all of them are on this Mac yet.", modelsSubtitle},
    // Dictation needs no permission here: its accessibility card always reads as allowed.
    {"Open System Settings", ""},
    {"Quillbay could not add itself to your login items. System Settings → General → Login Items & Extensions → Open at "
     "Login → add Quillbay.",
     loginItemFailure},
    {"Record with no timer, no dot and no glow. macOS still shows its own orange microphone dot.", stealthSubtitle},
    {"Adds the quill command to Terminal, to import and manage notes.", toolAvailable},
    {"The quill command is ready in Terminal.", toolInstalled},
    {"It opens a folder on this Mac.", aiOpensFolder},
    {"Show the AI folder in Finder", showInFileManagerHelp},
    // Where no Voice Memos library exists its card is not shown.
    {"No Voice Memos library on this Mac.", ""},
    {"System audio needs Screen Recording access — System Settings → Privacy & Security → Screen Recording — until then, "
     "recordings are mic-only.",
     screenRecordingMissingNote},
    {"Screen Recording access was just granted — relaunch Quillbay for system audio to start recording.", ""},
    {"Not running from a bundle · Built ", notAPackagedRelease},
    {"To uninstall, drag Quillbay to the Trash. Your notes stay in ~/\u2060quill.", uninstallLine},
};

}  // namespace quillbay::settings::texts
