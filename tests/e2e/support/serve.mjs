// Starts `vantorial-cli serve` from the build folder on a free loopback port
// and reads the report address it prints.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { buildDir } from './browser.mjs';

export const cliPath = path.join(buildDir, 'src', 'cli', 'vantorial-cli');

export async function startServe(args) {
  if (!fs.existsSync(cliPath)) throw new Error(`${cliPath} not found: build the project first`);
  const child = spawn(cliPath, ['serve', '--port', '0', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`serve printed no address in 30 s: ${out} ${err}`)), 30000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/^(http:\/\/127\.0\.0\.1:\d+\/\S*)$/m);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    exited.then(({ code }) => {
      clearTimeout(timer);
      reject(new Error(`serve exited with ${code}: ${err.trim()}`));
    });
  });
  return {
    url,
    base: url.substring(0, url.indexOf('/', 'http://'.length)),
    stderr: () => err,
    async stop() {
      child.kill('SIGTERM');
      return exited;
    },
  };
}

// Runs `vantorial-cli serve` expecting it to fail; returns its exit code and stderr.
export function serveFailure(args) {
  return new Promise((resolve) => {
    const child = spawn(cliPath, ['serve', '--port', '0', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let err = '';
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 30000);
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolve({ code, stdout: out, stderr: err });
    });
  });
}
