import './app.css';
import { bridge } from './lib/bridge';
import { mount } from 'svelte';
import App from './App.svelte';

// The shell's page API, for scripts that drive the page (browser tests).
window.__TALLOX__ = bridge;

mount(App, { target: document.getElementById('root')! });
