// Entry of the page's one script bundle. It runs as a module script, after the page has been
// parsed, so every element of the page already exists here. The screens wire themselves in
// between these steps as they are built; the frame's steps keep their place in the start-up.
import { restoreSensitiveText, restoreTheme, restoreVisualPrivacy, startFrame, wireFrame } from "./frame";

// The focus listener of the dialog guard, the stored text size, the modal focus manager.
startFrame();
// Event handlers and the native events.
wireFrame();
// Stored choices: theme, then Visual Privacy (telling the native side), then sensitive text.
restoreTheme();
restoreVisualPrivacy();
restoreSensitiveText();
