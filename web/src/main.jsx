import { createRoot } from 'react-dom/client';
import { AppRoot } from './root/AppRoot.jsx';
import { applyTheme } from './root/theme.js';
import './styles/index.css';

// The theme class goes on before anything paints.
applyTheme();
createRoot(document.getElementById('root')).render(<AppRoot />);
