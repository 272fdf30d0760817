// Build-time checks of the page. The desktop program serves it under a policy that admits only
// scripts from the app's own origin, so anything inline would be silently refused at run time.
import { ASSET_PATHS } from "./assets.mjs";

/**
 * @param {string} html the page source
 * @returns {string[]} one sentence per problem; empty when the page is fine
 */
export function checkPage(html) {
  const problems = [];
  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)];
  for (const [, attributes, body] of scripts) {
    const src = /\ssrc\s*=\s*"([^"]*)"/i.exec(attributes)?.[1];
    if (src === undefined) problems.push("The page holds an inline script.");
    else if (src !== ASSET_PATHS.script) problems.push(`The page loads an unknown script ${src}.`);
    else if (body.trim() !== "") problems.push("The page's script element has a body.");
    if (/\snonce\s*=/i.test(attributes)) problems.push("The page holds a nonce placeholder.");
  }
  if (!scripts.some(([, a]) => /\ssrc\s*=\s*"([^"]*)"/i.exec(a)?.[1] === ASSET_PATHS.script && /\stype\s*=\s*"module"/i.test(a))) {
    problems.push(`The page does not load ${ASSET_PATHS.script} as a module script.`);
  }
  if (!new RegExp(`<link\\b[^>]*href="${ASSET_PATHS.style}"`, "i").test(html)) {
    problems.push(`The page does not link ${ASSET_PATHS.style}.`);
  }
  const handler = /<[a-z][^>]*\s(on[a-z]+)\s*=/i.exec(html);
  if (handler) problems.push(`The page holds an inline event handler ${handler[1]}.`);
  if (/\b(?:href|src|action)\s*=\s*"\s*javascript:/i.test(html)) problems.push("The page holds a javascript: address.");
  // The stored page is in serialised form: every attribute is written with a value, an empty one
  // for a bare attribute such as hidden="" or inert="".
  const bare = bareAttributes(html);
  if (bare.length > 0) problems.push(`The page holds attributes without a value: ${bare.join(", ")}.`);
  return problems;
}

/**
 * Names of attributes written without a value in the page's start tags, in document order.
 * @param {string} html
 * @returns {string[]}
 */
export function bareAttributes(html) {
  const names = [];
  const text = html.replace(/<!--[\s\S]*?-->/g, "");
  for (const [, attributes] of text.matchAll(/<[a-zA-Z][^\s/>]*((?:\s+[^\s"'=<>/]+(?:\s*=\s*(?:"[^"]*"|'[^']*'|[^\s"'=<>`]+))?)*)\s*\/?>/g)) {
    for (const [, name, value] of attributes.matchAll(/\s+([^\s"'=<>/]+)(\s*=\s*(?:"[^"]*"|'[^']*'|[^\s"'=<>`]+))?/g)) {
      if (value === undefined) names.push(name);
    }
  }
  return names;
}
