import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { checkPage } from "../../tools/page.mjs";

const head = '<script type="module" src="/assets/main-CWQD9JWk.js"></script><link rel="stylesheet" href="/assets/main-wyImdAM0.css">';

describe("page check", () => {
  it("passes the real page", () => {
    expect(checkPage(readFileSync(new URL("../../index.html", import.meta.url), "utf8"))).toEqual([]);
  });

  it.each([
    ["an inline script", `${head}<script>alert(1)</script>`, "The page holds an inline script."],
    ["an unknown script", `${head}<script src="/x.js"></script>`, "The page loads an unknown script /x.js."],
    ["a script body", head.replace("></script>", ">x</script>"), "The page's script element has a body."],
    ["a nonce", head.replace("<script ", '<script nonce="{{n}}" '), "The page holds a nonce placeholder."],
    ["a classic bundle", head.replace(' type="module"', ""), "The page does not load /assets/main-CWQD9JWk.js as a module script."],
    ["no style sheet", head.replace(/<link[^>]*>/, ""), "The page does not link /assets/main-wyImdAM0.css."],
    ["an event handler", `${head}<button type="button" onclick="go()">x</button>`, "The page holds an inline event handler onclick."],
    ["a script address", `${head}<a href="javascript:void 0">x</a>`, "The page holds a javascript: address."],
    ["an attribute without a value", `${head}<div title="a > b" hidden><input checked=""><select data-x></select></div>`, "The page holds attributes without a value: hidden, data-x."],
  ])("refuses %s", (_name, html, problem) => {
    expect(checkPage(html)).toContain(problem);
  });
});
