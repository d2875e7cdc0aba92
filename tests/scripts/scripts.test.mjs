// Every PowerShell helper the program can build, read as PowerShell: the tree-sitter-powershell
// grammar (its WebAssembly build) under web-tree-sitter, both pinned in package-lock.json and
// installed by cmake/setup-debian.sh. The helpers come from the dump program (script_dump.cpp,
// path in VELQORA_SCRIPT_DUMP), which builds each registered helper with its data filled in.
//
// For each helper: no ERROR or MISSING node (reported as name:line:column); the shared prelude
// first, before any command; every command named with its module, from a module of Windows
// PowerShell 5.1 (or a function the helper defines itself); its data only through the one Base64 literal, decoded where the script reads it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);

// The modules a helper may take a command from, each with the commands known to exist under it
// in Windows PowerShell 5.1. A helper that needs another adds it here once that is confirmed on
// Windows 10 (Get-Command <name> | Select-Object ModuleName).
const KNOWN_COMMANDS = {
  Appx: ['Get-AppxPackage'],
  'Microsoft.PowerShell.Core': ['ForEach-Object', 'Where-Object'],
  'Microsoft.PowerShell.Utility': [
    'Add-Type', 'ConvertFrom-Json', 'ConvertTo-Json', 'Get-FileHash', 'New-Object', 'Remove-TypeData', 'Select-Object',
    'Sort-Object', 'Start-Sleep',
  ],
  'Microsoft.PowerShell.Management': [
    'Checkpoint-Computer', 'Get-ComputerRestorePoint', 'Get-Item', 'Get-ItemProperty', 'Get-Process', 'Remove-Item',
    'Get-Service', 'Get-WmiObject', 'Start-Process', 'Start-Service', 'Stop-Service', 'Test-Path',
  ],
  CimCmdlets: ['Get-CimInstance', 'Invoke-CimMethod', 'New-CimInstance', 'Remove-CimInstance', 'Set-CimInstance'],
  Dism: ['Disable-WindowsOptionalFeature', 'Enable-WindowsOptionalFeature', 'Get-WindowsOptionalFeature'],
  DnsClient: ['Clear-DnsClientCache', 'Get-DnsClientNrptPolicy', 'Get-DnsClientServerAddress', 'Set-DnsClientServerAddress'],
  NetAdapter: ['Get-NetAdapter', 'Get-NetAdapterAdvancedProperty', 'Get-NetAdapterRss', 'Set-NetAdapterAdvancedProperty'],
  NetTCPIP: ['Find-NetRoute', 'Get-NetIPConfiguration', 'Get-NetIPInterface', 'Get-NetRoute', 'Get-NetTCPSetting'],
  PnpDevice: ['Get-PnpDevice', 'Get-PnpDeviceProperty'],
  Storage: ['Get-Disk', 'Get-Partition', 'Get-PhysicalDisk'],
};

// What the prelude must set, in this order, before the first command.
const PRELUDE_ASSIGNMENTS = [
  ['$ErrorActionPreference', "'Stop'"],
  ['$ProgressPreference', "'SilentlyContinue'"],
  ['$env:PSModulePath', "[IO.Path]::Combine($PSHOME, 'Modules')"],
  ['[Console]::OutputEncoding', '[Text.UTF8Encoding]::new($false)'],
];

async function loadParser() {
  let treeSitter;
  let wasm;
  try {
    treeSitter = await import('web-tree-sitter');
    wasm = require.resolve('tree-sitter-powershell/tree-sitter-powershell.wasm');
  } catch (e) {
    throw new Error(`the npm packages of tests/scripts are missing (run cmake/setup-debian.sh): ${e.message}`);
  }
  const { Parser, Language } = treeSitter;
  await Parser.init();
  const parser = new Parser();
  parser.setLanguage(await Language.load(wasm));
  return parser;
}

function readDump() {
  const program = process.env.VELQORA_SCRIPT_DUMP;
  assert.ok(program, 'VELQORA_SCRIPT_DUMP names the dump program');
  const run = spawnSync(program, [], { encoding: 'utf8', maxBuffer: 64 << 20 });
  assert.equal(run.status, 0, `the dump program failed: ${run.stderr}`);
  return JSON.parse(run.stdout);
}

function* walk(node) {
  yield node;
  for (let i = 0; i < node.childCount; ++i) yield* walk(node.child(i));
}

const where = (name, node) => `${name}:${node.startPosition.row + 1}:${node.startPosition.column + 1}`;
const squeeze = (text) => text.replace(/\s+/g, ' ').trim();

function syntaxProblems(name, tree) {
  const problems = [];
  for (const node of walk(tree.rootNode)) {
    if (node.isMissing) problems.push(`${where(name, node)}: missing ${node.type}`);
    else if (node.type === 'ERROR') problems.push(`${where(name, node)}: not PowerShell: ${squeeze(node.text).slice(0, 60)}`);
  }
  return problems;
}

// The statements at the top of the script, in order.
function topStatements(tree) {
  const list = tree.rootNode.namedChildren.find((n) => n.type === 'statement_list');
  return list ? list.namedChildren : [];
}

// A helper may call the functions it defines itself (no profile runs, so no alias can stand in
// for them); their names must not look like a module's Verb-Noun command.
function ownFunctions(name, tree, problems) {
  const own = new Set();
  for (const node of walk(tree.rootNode)) {
    if (node.type !== 'function_statement') continue;
    const head = node.children.find((c) => c.type === 'function_name');
    if (!head) continue;
    if (head.text.includes('-')) problems.push(`${where(name, head)}: the function ${head.text} reads like a module's command`);
    own.add(head.text.toLowerCase());
  }
  return own;
}

function commandProblems(name, tree) {
  const problems = [];
  const own = ownFunctions(name, tree, problems);
  for (const node of walk(tree.rootNode)) {
    if (node.type !== 'command') continue;
    const head = node.childForFieldName('command_name');
    if (!head || head.type !== 'command_name') {
      problems.push(`${where(name, node)}: a command run through an expression: ${squeeze(node.text).slice(0, 60)}`);
      continue;
    }
    if (own.has(head.text.toLowerCase())) continue;
    const qualified = /^([A-Za-z][\w.]*)\\([A-Za-z]+-[A-Za-z]+)$/.exec(head.text);
    if (!qualified) {
      problems.push(`${where(name, head)}: ${head.text} is not named with its module (Module\\Verb-Noun)`);
      continue;
    }
    const [, module, command] = qualified;
    const known = KNOWN_COMMANDS[module];
    if (!known) problems.push(`${where(name, head)}: ${module} is no module of Windows PowerShell 5.1 known here`);
    else if (!known.includes(command)) problems.push(`${where(name, head)}: ${module} offers no ${command} known here`);
  }
  return problems;
}

function preludeProblems(name, text, tree, prelude, preludeCount) {
  const problems = [];
  if (!text.startsWith(prelude)) problems.push(`${name}: does not begin with the shared prelude`);
  const firstCommand = [...walk(tree.rootNode)].find((n) => n.type === 'command');
  if (firstCommand && firstCommand.startIndex < prelude.length) {
    problems.push(`${where(name, firstCommand)}: a command before the prelude has run`);
  }
  const statements = topStatements(tree).slice(0, preludeCount);
  const preludeEnd = statements.length ? statements[statements.length - 1].endIndex : 0;
  if (statements.length < preludeCount || preludeEnd > prelude.length) {
    problems.push(`${name}: the prelude's statements are not the script's first ones`);
  }
  return problems;
}

function dataProblems(name, script, tree) {
  const { text, data, literal } = script;
  const problems = [];
  if (text.includes('__VELQORA_DATA__')) problems.push(`${name}: the data placeholder was left in the text`);
  const quoted = literal === null ? null : `'${literal}'`;
  const literals = [...walk(tree.rootNode)].filter((n) => n.type === 'string_literal' && n.text === quoted);
  if (data === null) {
    return problems;
  }
  if (literals.length !== 1) {
    problems.push(`${name}: the data literal appears ${literals.length} times, not once`);
    return problems;
  }
  // The statement that reads the literal: decoded and converted where it is assigned.
  let statement = literals[0];
  while (statement.parent && statement.parent.type !== 'statement_list') statement = statement.parent;
  const reader = /^\$\w+ = \[Text\.Encoding\]::UTF8\.GetString\(\[Convert\]::FromBase64String\('[A-Za-z0-9+/=]+'\)\) \| Microsoft\.PowerShell\.Utility\\ConvertFrom-Json$/;
  if (!reader.test(squeeze(statement.text))) {
    problems.push(`${where(name, statement)}: the data literal is not read as $name = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('…')) | Microsoft.PowerShell.Utility\\ConvertFrom-Json`);
  }
  try {
    assert.deepStrictEqual(JSON.parse(Buffer.from(literal, 'base64').toString('utf8')), data);
  } catch {
    problems.push(`${name}: the data literal does not hold the request's data`);
  }
  return problems;
}

const parser = await loadParser();
const dump = readDump();

test('the dump finds every helper registered once and answered by the simulated machine', () => {
  assert.deepEqual(dump.problems, []);
  assert.ok(dump.scripts.length > 0, 'no helper was registered');
});

test('the shared prelude sets what every helper relies on, and runs no command', () => {
  const tree = parser.parse(dump.prelude);
  assert.deepEqual(syntaxProblems('prelude', tree), []);
  assert.equal([...walk(tree.rootNode)].filter((n) => n.type === 'command').length, 0);
  const assignments = topStatements(tree).map((statement) => {
    const assignment = statement.namedChildren.find((n) => n.type === 'assignment_expression');
    assert.ok(assignment, `not an assignment: ${statement.text}`);
    const target = assignment.namedChildren.find((n) => n.type === 'left_assignment_expression');
    const value = assignment.childForFieldName('value');
    return [squeeze(target.text), squeeze(value.text)];
  });
  assert.deepEqual(assignments, PRELUDE_ASSIGNMENTS);
});

test('every helper parses as PowerShell, begins with the prelude, names its modules and carries its data in one literal', async (t) => {
  const seen = new Map();
  for (const script of dump.scripts) {
    const count = (seen.get(script.name) ?? 0) + 1;
    seen.set(script.name, count);
    const name = count === 1 ? script.name : `${script.name}#${count}`;
    await t.test(name, () => {
      const tree = parser.parse(script.text);
      const syntax = syntaxProblems(name, tree);
      assert.deepEqual(syntax, [], `${name} is not PowerShell:\n${syntax.join('\n')}`);
      const problems = [
        ...preludeProblems(name, script.text, tree, dump.prelude, PRELUDE_ASSIGNMENTS.length),
        ...commandProblems(name, tree),
        ...dataProblems(name, script, tree),
      ];
      assert.deepEqual(problems, [], problems.join('\n'));
    });
  }
});
