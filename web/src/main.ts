// Entry of the page's one script bundle. It runs as a module script, after the page has been
// parsed, so every element of the page already exists here. The start-up runs in this order.
import {
  applyTextSize,
  initPageState,
  lookUpPage,
  restoreDrafts,
  restoreNavigation,
  restorePrivacy,
  startLoops,
  wireScreens,
} from "./startup";

// The page elements and the bridge (looked up once, as the frame is built); the window focus
// listener of the native-dialog guard.
lookUpPage();
// The stored text size and the modal focus manager.
applyTextSize();
// Page state: the stored LoRA choices and aliases, and those of the later screens.
initPageState();
// Every screen's handlers, the native events, the page signals; fresh seeds.
wireScreens();
// The prompt draft, the summaries and the theme.
restoreDrafts();
// Privacy controls and the stored Visual Privacy (the native side is told).
restorePrivacy();
// The Archive's mode and the storage policy form.
restoreNavigation();
// Hide Other Sensitive Text, the first storage-policy load and the engine bring-up.
startLoops();
