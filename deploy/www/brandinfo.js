// SPDX-License-Identifier: MIT
// Shows the device's brand information from /cgi-bin/brandinfo.cgi, in the order the device
// sent it. Values are device data: they only ever go into textContent.
"use strict";

// The members of {"Brand": {...}} as [key, value] pairs in the order of the text. JSON.parse
// alone would list integer-like keys ("2") first, so the order is read off the string tokens:
// "Brand", then key, value, key, value...; JSON.parse checks the shape and decodes each token.
function brandProperties(text) {
  const parsed = JSON.parse(text);
  const keys = Object.keys(parsed);
  if (keys.length !== 1 || keys[0] !== "Brand") throw new Error("no Brand member");
  const brand = parsed.Brand;
  if (brand === null || typeof brand !== "object" || Array.isArray(brand))
    throw new Error("Brand is not an object");
  const tokens = text.match(/"(?:[^"\\]|\\.)*"/g).map((token) => JSON.parse(token));
  const count = Object.keys(brand).length;
  if (tokens.length !== 1 + 2 * count) throw new Error("Brand values are not all strings");
  const pairs = [];
  for (let i = 1; i < tokens.length; i += 2) {
    if (brand[tokens[i]] !== tokens[i + 1]) throw new Error("unexpected document layout");
    pairs.push([tokens[i], tokens[i + 1]]);
  }
  return pairs;
}

function show(pairs) {
  const body = document.querySelector("#brand tbody");
  for (const [key, value] of pairs) {
    const row = body.insertRow();
    const name = document.createElement("th");
    name.scope = "row";
    name.textContent = key;
    row.appendChild(name);
    row.insertCell().textContent = value;
  }
  document.getElementById("brand").hidden = false;
}

function fail(message) {
  const status = document.getElementById("status");
  status.textContent = message;
  status.className = "failed";
}

async function load() {
  let state = "failed";
  try {
    const response = await fetch("/cgi-bin/brandinfo.cgi", { cache: "no-store" });
    if (!response.ok) {
      fail(`The brand information is not available (HTTP ${response.status}).`);
    } else {
      show(brandProperties(await response.text()));
      document.getElementById("status").hidden = true;
      state = "shown";
    }
  } catch {
    fail("The brand information could not be read.");
  } finally {
    // For scripts and tests: the request has been answered, one way or the other.
    document.body.dataset.state = state;
  }
}

load();
