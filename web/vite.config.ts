import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import { fileURLToPath } from 'node:url';
import { buildVersion } from './buildVersion.ts';

const root = fileURLToPath(new URL('.', import.meta.url));
// The program's version, shown in the footer; the build stops when package.json disagrees.
const version = buildVersion(fileURLToPath(new URL('..', import.meta.url)));

export default defineConfig({
  root,
  plugins: [react()],
  // The shell serves the built folder from its own origin; absolute paths keep
  // deep links answered with index.html working.
  base: '/',
  define: { __APP_VERSION__: JSON.stringify(version) },
  server: { port: 5174, strictPort: true },
  build: {
    outDir: fileURLToPath(new URL('../dist', import.meta.url)),
    emptyOutDir: true,
    // No inline preload helper markup: the content-security policy allows
    // scripts from our own origin only.
    modulePreload: false,
    chunkSizeWarningLimit: 1024,
  },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx', 'buildVersion.test.ts'],
    environment: 'node',
  },
});
