// The four files of the front end, by the request path the desktop program serves them under.
// The page refers to the other three by exactly these paths.
export const ASSET_PATHS = Object.freeze({
  page: "/index.html",
  script: "/assets/main-CWQD9JWk.js",
  style: "/assets/main-wyImdAM0.css",
  icon: "/assets/qor-lens-icon-Bn4VcxbC.png",
});

/** The bridge script the shell injects into the page, inside dist-web; embedded, never served. */
export const INJECTED_BRIDGE = "injected/bridge.js";

/** @returns {string[]} every asset path, the page first */
export function assetList() {
  return [ASSET_PATHS.page, ASSET_PATHS.script, ASSET_PATHS.style, ASSET_PATHS.icon];
}
