#!/usr/bin/env node
// Writes data/languages/languages.yml, the language list that the program
// embeds, from the published data set of the linguist-languages npm package
// (tools/oracles). The package has a few more languages and a few older
// extension lists than the list the program is meant to carry; the
// adjustments below bring it to that list. Run from anywhere:
//   node tools/languages/derive_languages.js [output]
"use strict";
const fs = require("fs");
const path = require("path");

const root = path.resolve(__dirname, "..", "..");
const source = path.join(root, "tools", "oracles", "node_modules", "linguist-languages");
const output = process.argv[2] || path.join(root, "data", "languages", "languages.yml");

const pkg = JSON.parse(fs.readFileSync(path.join(source, "package.json"), "utf8"));
const published = require(path.join(source, "lib", "index.js"));

// --- Adjustments -----------------------------------------------------------

// Languages that the program's list does not carry.
const dropped = [
  "Cloud Firestore Security Rules",
  "Dogescript",
  "LoomScript",
  "MiniD",
  "Omgrofl",
];

// Languages that the program's list carries and the package lacks.
const added = {
  Prisma: {
    type: "data",
    color: "#0c344b",
    extensions: [".prisma"],
    tm_scope: "source.prisma",
    ace_mode: "text",
    language_id: 499933428,
  },
};

// Languages taken out of name order and put last, in this order, so that they
// win the extensions they share with earlier languages.
const movedToEnd = ["C++", "Reason", "D", "Perl", "Apex", "Prisma"];

const renamed = { "X PixMap": "XPM" };

function adjust(languages) {
  const get = (name) => {
    const props = languages.get(name);
    if (!props) throw new Error(`no language ${name}`);
    return props;
  };
  // These stand as languages of their own rather than under a parent.
  for (const name of ["Handlebars", "Pug", "X BitMap", "X PixMap"]) delete get(name).group;
  // Notebooks are Python to the model.
  get("Jupyter Notebook").group = "Python";
  const insertAfter = (name, after, ext) => {
    const list = get(name).extensions;
    list.splice(list.indexOf(after) + 1, 0, ext);
  };
  insertAfter("R", ".r", ".R");
  get("TypeScript").extensions.push(".mts", ".cts");
  get("Apex").extensions.push(".trigger");
  get("YAML").extensions = get("YAML").extensions.filter((e) => e !== ".mir");
  get("Markdown").extensions = get("Markdown").extensions.map((e) => (e === ".ronn" ? ".ron" : e));
  for (const name of dropped) {
    get(name);
    languages.delete(name);
  }
  for (const [from, to] of Object.entries(renamed)) {
    languages.set(to, get(from));
    languages.delete(from);
  }
  for (const [name, props] of Object.entries(added)) languages.set(name, props);
}

// --- Conversion ------------------------------------------------------------

const snake = (key) => key.replace(/[A-Z]/g, (c) => "_" + c.toLowerCase());

function toEntries() {
  const languages = new Map();
  for (const name of Object.keys(published)) {
    const props = {};
    for (const [key, value] of Object.entries(published[name])) {
      if (key === "name") continue;
      props[snake(key)] = JSON.parse(JSON.stringify(value));
    }
    languages.set(name, props);
  }
  adjust(languages);
  const byBytes = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));
  const names = [...languages.keys()].filter((n) => !movedToEnd.includes(n)).sort(byBytes);
  return [...names, ...movedToEnd].map((n) => [n, languages.get(n)]);
}

// Plain scalars where that cannot change their meaning, JSON-style double
// quotes (valid YAML) everywhere else.
const reserved = /^(?:~|null|Null|NULL|true|True|TRUE|false|False|FALSE|yes|Yes|YES|no|No|NO|on|On|ON|off|Off|OFF|y|Y|n|N)$/;
function scalar(value) {
  if (typeof value === "number" || typeof value === "boolean") return String(value);
  if (typeof value !== "string") throw new Error(`unexpected value ${JSON.stringify(value)}`);
  const plain =
    /^[A-Za-z_][A-Za-z0-9_ .+\/()'-]*$/.test(value) && !/ $/.test(value) && !reserved.test(value);
  return plain ? value : JSON.stringify(value);
}

// Tests check the file's exact size, so a rewording keeps the header's length.
const header = `# The languages the program recognises by file extension, adapted from the
# language list (languages.yml) of the Linguist project, through the
# linguist-languages npm package ${pkg.version}. See LICENSE beside this file.
# tools/languages/derive_languages.js writes it; edit the script, not this file.
#
# Each top-level key is a language name; its value maps property names to values:
# type                 - one of data, markup, programming or prose
# color                - the colour shown for the language
# group                - the language it is counted under
# aliases              - other names of the language
# extensions           - file extensions, each with its leading dot
# filenames            - whole file names that are of the language
# interpreters         - interpreter names seen after "#!"
# tm_scope             - the TextMate scope of its grammar
# ace_mode             - the mode of the Ace editor
# codemirror_mode      - the mode of the CodeMirror editor
# codemirror_mime_type - the MIME type CodeMirror uses for the mode
# language_id          - a number that never changes
# wrap                 - whether long lines are soft-wrapped
# searchable           - whether the language is offered in searches
# lexer                - the highlighter lexer, where it is not the name
#
# The program reads extensions and group only. The names are in byte order,
# except for a few that come last so that they own the extensions they share
# with earlier languages: ${movedToEnd.join(", ")}.
#
# Changes from the package: Cloud Firestore Security Rules, Dogescript,
# LoomScript, MiniD and Omgrofl left out; Prisma added; X PixMap named XPM;
# Handlebars, Pug, X BitMap and XPM without a group; Jupyter Notebook in the
# Python group; .R for R, .mts and .cts for TypeScript, .trigger for Apex,
# .ron in place of .ronn for Markdown, no .mir for YAML.
`;

function render(entries) {
  const lines = [header.trimEnd(), "---"];
  for (const [name, props] of entries) {
    lines.push(`${scalar(name)}:`);
    for (const [key, value] of Object.entries(props)) {
      if (Array.isArray(value)) {
        lines.push(`  ${key}:`);
        for (const item of value) lines.push(`  - ${scalar(item)}`);
      } else {
        lines.push(`  ${key}: ${scalar(value)}`);
      }
    }
  }
  return lines.join("\n") + "\n";
}

const text = render(toEntries());
fs.writeFileSync(output, text);
console.log(`${output}: ${Buffer.byteLength(text)} bytes`);
