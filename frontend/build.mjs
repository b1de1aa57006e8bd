// Bundles the front-end into one ES module and stages the static files beside it, so the build can
// embed a finished folder. With --tests, bundles each tests/*.test.ts for node's own test runner.
import { build } from "esbuild";
import { spawnSync } from "node:child_process";
import { cpSync, mkdirSync, readdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 && args[at + 1] ? resolve(args[at + 1]) : fallback;
};

if (args.includes("--tests")) {
  const out = option("--out", resolve(here, "../build/frontend-tests"));
  const entries = readdirSync(join(here, "tests")).filter((f) => f.endsWith(".test.ts")).map((f) => join(here, "tests", f));
  await build({ entryPoints: entries, outdir: out, bundle: true, format: "esm", platform: "node", target: "node18",
    outExtension: { ".js": ".mjs" }, logLevel: "warning" });
  if (args.includes("--run")) {
    const run = spawnSync(process.execPath, ["--test", out], { stdio: "inherit" });
    process.exit(run.status ?? 1);
  }
} else {
  const out = option("--out", resolve(here, "../build/frontend-app"));
  mkdirSync(join(out, "assets"), { recursive: true });
  cpSync(join(here, "app"), out, { recursive: true });
  // WebKitGTK 2.50 runs ES2020; one file keeps the page's load to a single request.
  await build({ entryPoints: [join(here, "src/main.ts")], outfile: join(out, "assets/app.js"), bundle: true,
    format: "iife", target: "es2020", minify: true, sourcemap: false, legalComments: "none", logLevel: "warning" });
}
