import { describe, expect, it } from 'vitest';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildVersion } from './buildVersion.ts';

function tree(cmake: string, pkg: string, lock?: string): string {
  const root = mkdtempSync(join(tmpdir(), 'velgrove-version-'));
  mkdirSync(join(root, 'web'));
  writeFileSync(join(root, 'CMakeLists.txt'), cmake);
  writeFileSync(join(root, 'web', 'package.json'), JSON.stringify({ name: 'velgrove-web', version: pkg }));
  if (lock !== undefined) writeFileSync(join(root, 'web', 'package-lock.json'), JSON.stringify({ version: lock }));
  return root;
}

describe('buildVersion', () => {
  const project = 'cmake_minimum_required(VERSION 3.25)\nproject(velgrove VERSION 3.4.5 LANGUAGES C CXX)\n';
  it.each([
    ['all agree', project, '3.4.5', '3.4.5', '3.4.5'],
    ['no lock file', project, '3.4.5', undefined, '3.4.5'],
    ['package.json behind', project, '3.4.4', '3.4.5', /web\/package\.json has version "3\.4\.4", CMakeLists\.txt has 3\.4\.5/],
    ['lock file behind', project, '3.4.5', '3.4.4', /web\/package-lock\.json has version "3\.4\.4"/],
    ['no project version', 'project(velgrove LANGUAGES C CXX)\n', '3.4.5', '3.4.5', /no project\(velgrove VERSION/],
  ])('%s', (_name, cmake, pkg, lock, expected) => {
    const root = tree(cmake, pkg, lock);
    try {
      if (typeof expected === 'string') expect(buildVersion(root)).toBe(expected);
      else expect(() => buildVersion(root)).toThrow(expected);
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  });

  it('the page of this repository is built with the program version', () => {
    expect(buildVersion(fileURLToPath(new URL('..', import.meta.url)))).toBe(__APP_VERSION__);
  });
});
