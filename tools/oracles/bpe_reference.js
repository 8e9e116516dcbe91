// Reference GPT-2 encoding for the tokenizer's differential test.
// Reads a JSON array of strings from the file named by the first argument and
// writes a JSON array with the ids of each string, in order, to stdout.
"use strict";
const fs = require("fs");
const { encode } = require("gpt-3-encoder");

const texts = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
process.stdout.write(JSON.stringify(texts.map((t) => encode(t))));
