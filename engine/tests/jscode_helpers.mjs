// Shared by the script tests: the test tool of the photoshop module.
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const buildDir = process.env.PELNARA_BUILD_DIR ?? path.join(repo, 'build');
export const tool = path.join(buildDir, 'test-tools', 'pelnara_photoshop_tool');

export function runTool(command, input) {
  return execFileSync(tool, [command], { input, encoding: 'utf8', maxBuffer: 64 << 20 });
}

export const renderFill = (request) => JSON.parse(runTool('render-fill', JSON.stringify(request)));
