// Entry of the page's one script bundle. It runs as a module script, after the page has been
// parsed, so every element of the page already exists here. The screens wire themselves in as
// they are built; until then the page shows its static skeleton, media masked.
export {};
