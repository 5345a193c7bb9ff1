import './app.css';
import { bridge } from './lib/bridge';
import { mount } from 'svelte';
import App from './App.svelte';

// The shell's page API, for scripts that drive the page (browser tests).
window.__TALLOX__ = bridge;

// Marks for the window bench: where loading ends and the first draw's work begins.
performance.mark('tallox-mount-start');
mount(App, { target: document.getElementById('root')! });
performance.mark('tallox-mounted');
