// The version the page is built with: the one of project(velgrove VERSION …) in the program's
// CMakeLists.txt. The page's package files must carry the same one, or the build stops.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

/** `root` is the repository's top folder (the one holding CMakeLists.txt and web/). */
export function buildVersion(root: string): string {
  const cmake = readFileSync(join(root, 'CMakeLists.txt'), 'utf8');
  const found = /^project\(velgrove VERSION (\d+\.\d+\.\d+)/m.exec(cmake);
  if (!found) throw new Error('no project(velgrove VERSION x.y.z) line in CMakeLists.txt');
  const version = found[1];
  for (const name of ['package.json', 'package-lock.json']) {
    const path = join(root, 'web', name);
    if (!existsSync(path)) continue;
    const stated = (JSON.parse(readFileSync(path, 'utf8')) as { version?: unknown }).version;
    if (stated !== version)
      throw new Error(
        `web/${name} has version "${String(stated)}", CMakeLists.txt has ${version}: ` +
          `set the same version in both (in web/: npm version --no-git-tag-version ${version})`,
      );
  }
  return version;
}
