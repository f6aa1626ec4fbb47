// The npm MCP client against the real `vuo --data D mcp`: what an agent's own library sees.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const binary = process.env.VUO_BINARY;

async function withServer(readOnly, body) {
  const data = mkdtempSync(join(tmpdir(), 'vuo-mcp-sdk-'));
  // The client passes on only a few variables by itself; the rest are given here.
  const transport = new StdioClientTransport({
    command: binary,
    args: ['--data', data, 'mcp'],
    env: {
      VUO_ADMIN_EMAIL: 'admin@example.test',
      VUO_ADMIN_PASSWORD: 'admin-pass-123',
      VUO_PASSWORD_COST: '1000',
      VUO_MCP_READONLY: readOnly ? '1' : '',
      XDG_CONFIG_HOME: join(data, 'cfg'),
    },
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (chunk) => { stderr += chunk; });
  const client = new Client({ name: 'vuo-sdk-test', version: '1.0.0' });
  try {
    await client.connect(transport);
    const child = transport._process;
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    await body(client);
    const started = Date.now();
    await client.close();
    const end = await exited;
    // The child ends by itself once its input closes, before the client's grace period of two seconds.
    assert.deepEqual(end, { code: 0, signal: null }, stderr);
    assert.ok(Date.now() - started < 2000, `close took ${Date.now() - started} ms`);
    assert.equal(stderr, '');
  } finally {
    rmSync(data, { recursive: true, force: true });
  }
}

test('the npm client connects, lists ten tools and gets tool errors as results', { skip: !binary }, async () => {
  await withServer(false, async (client) => {
    assert.deepEqual(client.getServerVersion(), { name: 'vuo-space', version: '0.2.0' });
    assert.equal([...client.getInstructions()].length, 1836);
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), [
      'vuo_overview', 'vuo_describe', 'vuo_list', 'vuo_get', 'vuo_search',
      'vuo_create', 'vuo_update', 'vuo_delete', 'vuo_action', 'vuo_command',
    ]);
    const result = await client.callTool({ name: 'vuo_get', arguments: { resource: 'users' } });
    assert.equal(result.isError, true);
    assert.deepEqual(result.content, [{
      type: 'text',
      text: 'The arguments for vuo_get are not right: missing field `id`. ' +
        "Use vuo_describe or the tool's schema to see what it accepts.",
    }]);
    const overview = await client.callTool({ name: 'vuo_overview' });
    assert.equal(overview.isError, false);
    assert.equal(typeof JSON.parse(overview.content[0].text), 'object');
  });
});

test('the npm client sees six tools on a read-only server', { skip: !binary }, async () => {
  await withServer(true, async (client) => {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name),
      ['vuo_overview', 'vuo_describe', 'vuo_list', 'vuo_get', 'vuo_search', 'vuo_command']);
    const refused = await client.callTool({ name: 'vuo_delete', arguments: {} });
    assert.equal(refused.isError, true);
    assert.equal(refused.content[0].text, 'vuo_delete is not available because this server is read-only.');
  });
});
